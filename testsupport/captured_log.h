// Collects the log lines of this process for the lifetime of the object,
// instead of writing them to standard error, syslog or the journal.
#pragma once

#include <string>
#include <vector>

#include "platform/log.h"

namespace tolvern::testing {

/// One line as logged, with what its LogFields said.
struct CapturedLine {
  std::string message;
  LogEvent event = LogEvent::kNone;
  LogPriority priority = LogPriority::kNotice;
  std::string jobId;
  std::string jobName;
  /// The line's fields of its own (LogFields::extra), "NAME=value" in order.
  std::vector<std::string> extra;
};

class CapturedLog {
 public:
  CapturedLog() {
    setLogFieldsSinkForTesting([this](const std::string& line, const LogFields& fields) {
      lines.push_back(line);
      std::vector<std::string> extra;
      for (const LogField& f : fields.extra)
        extra.push_back(std::string(f.name) + "=" + std::string(f.value));
      entries.push_back({line, fields.event, logPriority(fields), std::string(fields.jobId),
                         std::string(fields.jobName), std::move(extra)});
    });
  }
  ~CapturedLog() { setLogSinkForTesting(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// The lines' texts.
  std::vector<std::string> lines;
  /// The same lines with their fields.
  std::vector<CapturedLine> entries;
};

}  // namespace tolvern::testing
