// Collects the log lines of this process for the lifetime of the object,
// instead of writing them to standard error and syslog.
#pragma once

#include <string>
#include <vector>

#include "platform/log.h"

namespace tolvern::testing {

class CapturedLog {
 public:
  CapturedLog() {
    setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLog() { setLogSinkForTesting(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines;
};

}  // namespace tolvern::testing
