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
};

class CapturedLog {
 public:
  CapturedLog() {
    setLogFieldsSinkForTesting([this](const std::string& line, const LogFields& fields) {
      lines.push_back(line);
      entries.push_back({line, fields.event, logPriority(fields), std::string(fields.jobId),
                         std::string(fields.jobName)});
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
