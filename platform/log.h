// The system's log: one line to standard error in the form
// "YYYY-MM-DD HH:MM:SS.mmm TolvernTool[pid:tid] message", and the same
// message to syslog (only under the real root, so tests never write there).
//
// Library code returns errors to its caller; programs and the job logic log
// one clear line per failure through logMessage().
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvern {

/// printf-style log line.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(std::string_view message);

/// The name shown in log lines; defaults to the program's short name.
void setLogProcessName(std::string name);

/// Replaces where lines go (tests capture them); an empty function restores
/// standard error and syslog.
void setLogSinkForTesting(std::function<void(const std::string& message)> sink);

}  // namespace tolvern
