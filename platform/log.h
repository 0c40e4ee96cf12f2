// The system's log: one line to standard error in the form
// "YYYY-MM-DD HH:MM:SS.mmm TolvernTool[pid:tid] message", and the same
// message to syslog (only under the real root, so tests never write there).
//
// Standard error may be a caller's terminal that was stopped (^S) or a pipe
// nobody reads: a write there waits at most a moment and then gives the line
// up (syslog has it). Lines logged while a StandardErrorHold lives wait to go
// to standard error until it ends.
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

/// Writes `text` (whole lines) to standard error the way log lines go there:
/// held back under a StandardErrorHold, never waiting more than a moment.
/// For the few texts that go to standard error only.
void writeToStandardError(std::string_view text);

/// Held by code that holds a lock other processes wait for (the store's):
/// lines logged meanwhile go to syslog at once and to standard error when
/// the last hold ends, after the lock is given back. Nests.
class StandardErrorHold {
 public:
  StandardErrorHold();
  ~StandardErrorHold();
  StandardErrorHold(const StandardErrorHold&) = delete;
  StandardErrorHold& operator=(const StandardErrorHold&) = delete;
};

/// The name shown in log lines; defaults to the program's short name.
void setLogProcessName(std::string name);

/// Replaces where lines go (tests capture them); an empty function restores
/// standard error and syslog.
void setLogSinkForTesting(std::function<void(const std::string& message)> sink);

}  // namespace tolvern
