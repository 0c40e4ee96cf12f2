// The system's log.
//
// Outside systemd each line goes to standard error in the form
// "YYYY-MM-DD HH:MM:SS.mmm TolvernTool[pid:tid] message", and the same
// message to syslog (only under the real root, so tests never write there).
//
// Under systemd, when standard error is the journal's stream (JOURNAL_STREAM
// names it, see journal.h), each line goes once, straight to the journal:
// MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the process name), TID, and, from
// the line's LogFields, MESSAGE_ID (one per kind of event, see LogEvent),
// TOLVERN_JOB and TOLVERN_JOB_NAME. Neither standard error nor syslog gets
// it then; when the journal does not take it, standard error does (in the
// form above), which reaches the journal as plain text.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvern {

/// The kinds of event that carry a MESSAGE_ID of their own in the journal,
/// so `journalctl MESSAGE_ID=...` finds every line of one kind. Each has a
/// fixed 128-bit id (logEventMessageId) and a priority its lines take unless
/// they say otherwise.
enum class LogEvent {
  kNone,               ///< no MESSAGE_ID; notice
  kDaemonStarted,      ///< the daemon starts; notice
  kDaemonStopped,      ///< the daemon has stopped; notice
  kDaemonNotStarted,   ///< the daemon refuses to start (its lock, PID file, starter); error
  kDaemonSignal,       ///< the daemon received a signal; notice
  kRequestRefused,     ///< a request on the bus from someone not allowed; warning
  kJobListReloaded,    ///< the daemon takes a changed job list; notice
  kJobStarted,         ///< a job was started; info
  kJobCompleted,       ///< a job's run ended well (status 0): its end line; info
  kJobCompletedBadly,  ///< a job's run ended otherwise (failed, killed, not started,
                       ///< stopped): its end line; info (the line after it says how)
  kJobFailed,          ///< a job's program ended with a status other than 0; warning
  kJobKilled,          ///< a job's program was killed by a signal; warning
  kJobNotStarted,      ///< a job's program could not be started; error
  kJobInterrupted,     ///< a job's run ended with its runner (found later); warning
  kJobAlreadyRunning,  ///< a job was not started: another process runs it; notice
  kJobStopped,         ///< a job's run ended after a stop someone asked for; notice
  kProbeFailed,        ///< the idle time or the power source cannot be read; warning
  kJobPastDeadline,    ///< a job started past its deadline, without waiting for idle; notice
  kJobTimedOut,        ///< a job's run was stopped at its time limit; warning
  kJobRetryScheduled,  ///< a job's failed run is to be tried again; notice
  kLastEvent = kJobRetryScheduled,
};

/// Syslog's priorities (LOG_ERR ... LOG_DEBUG).
enum class LogPriority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

/// One more journal field of a line.
struct LogField {
  std::string_view name;   ///< upper-case letters, digits and '_', starting with a letter
  std::string_view value;  ///< any bytes
};

/// What a line is about, beyond its text; only the journal shows it (the
/// text is the same in every form).
struct LogFields {
  LogEvent event = LogEvent::kNone;
  std::optional<LogPriority> priority = std::nullopt;  ///< absent: the event's
  std::string_view jobId = {};    ///< the job the line is about; empty for none
  std::string_view jobName = {};  ///< that job's name; empty for none
  std::span<const LogField> extra = {};  ///< fields of its own (a run's end: its result)
};

/// The event's MESSAGE_ID (32 lower-case hex digits); nullptr for kNone.
const char* logEventMessageId(LogEvent event);

/// The priority a line with `fields` has.
LogPriority logPriority(const LogFields& fields);

/// printf-style log line.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logMessage(const LogFields& fields, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void logLine(std::string_view message);
void logLine(const LogFields& fields, std::string_view message);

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
/// standard error, syslog and the journal.
void setLogSinkForTesting(std::function<void(const std::string& message)> sink);
/// The same, for tests that look at the lines' fields too.
void setLogFieldsSinkForTesting(
    std::function<void(const std::string& message, const LogFields& fields)> sink);

}  // namespace tolvern
