// The scheduled job record: one maintenance task in memory (a program with
// its arguments, a schedule, a log file, the conditions under which it may
// run and the record of its last run) and its dictionary form, the format in
// which jobs are stored under "Scheduled Jobs" and exchanged with the
// front-end.
//
// Dictionary form (reading takes numbers through their boolean and integer
// values, so 1 and 0 serve as booleans; writing always writes the three flags
// as booleans and "idleTime" as an integer):
//   "pathToScript" string, "arguments" array of strings, "Schedule Type"
//   string, "Schedule Info" array of integers, "name" string, "enabled"
//   (missing: false), "lastRunStartDate" / "lastRunEndDate" date (missing:
//   the log file's date), "logFileName" string, "waitForIdle" (missing:
//   true), "idleTime" (missing: 300), "runOnBattery" (missing: false),
//   "JobVarInfo" string, "JobVarValues" dictionary, "id" string (missing: a
//   new identifier), "wakeToRun" (missing: false; written back only when
//   stored, so a job without it keeps its form); "deadlineDays",
//   "timeLimit", "retryCount", "retryDelay" integers, written only when
//   stored (jobs/job_limits.h).
// A value of the wrong property-list type under one of these keys (an array
// under "name", a string under "enabled") is taken as absent, with one log
// line; an "arguments" array holding something other than strings gives its
// strings. What the record cannot interpret is kept exactly as stored and
// written back unchanged: those wrong-typed values, other keys, and schedule
// keys that the schedule does not carry (an unknown type, data of a Wake
// schedule). A setter of a field drops what was kept for its key.
//
// Last-run dates are calendar dates; the reference instant stands for never.
// A log file modified after the recorded end of the last run counts as a run
// at the time of that change (lastRunDateMerged).
//
// Deciding whether the job may run and is due, starting it and recording its
// end are operations of this class too; they live in scheduled_job_run.cc and
// use the run-state fields at the end of the class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_limits.h"
#include "jobs/scheduler.h"
#include "jobs/task_end_observation.h"
#include "platform/calendar_date.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "platform/value.h"

namespace tolvern {

class Task;
class ComOrvaneScheduledJob;

/// Why the job gate holds a job back now.
enum class HoldBack {
  None,        ///< it may run
  OnBattery,   ///< it holds back on battery and the machine runs on battery
  UserActive,  ///< it waits for an idle user, who has not been idle long enough
};

/// Told by ComOrvaneScheduledJob::run() of each launch of a job's process,
/// for a record of the run that must exist before its program starts.
class JobLaunchObserver {
 public:
  virtual ~JobLaunchObserver() = default;
  /// Everything in the job that can refuse the start has passed; the
  /// process is launched when this returns true. False refuses the start:
  /// the job runs elsewhere, as *why tells (where, since when). The job's
  /// lastRunStartDate() is still the one before this run.
  virtual bool willLaunch(const ComOrvaneScheduledJob& job, std::string* why) = 0;
  /// The process runs.
  virtual void launched(const ComOrvaneScheduledJob& job) = 0;
  /// The launch announced by willLaunch() failed for `why`.
  virtual void launchFailed(const ComOrvaneScheduledJob& job, const std::string& why) = 0;
};

class ComOrvaneScheduledJob {
 public:
  /// The arguments of the designated initialiser, each of which may be
  /// absent. The four flag and number values are property-list numbers read
  /// through their boolean or integer value.
  struct InitArguments {
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> arguments;
    std::unique_ptr<ComOrvaneScheduler> scheduler;
    std::optional<CalendarDate> lastRunStartDate;
    std::optional<CalendarDate> lastRunEndDate;
    std::optional<std::string> logFileName;
    std::optional<std::string> name;
    std::optional<Value> enabled;
    std::optional<Value> waitForIdle;
    std::optional<Value> idleTime;
    std::optional<Value> runOnBattery;
    std::optional<std::string> varInfoFile;
    std::optional<Dictionary> varValues;
    std::optional<std::string> jobID;
    JobLimits limits;
  };

  /// The designated initialiser. Gaps are filled in this order: each absent
  /// date becomes logFileDate() (so the log file name is stored first),
  /// `enabled` false, `waitForIdle` true, `idleTime` 300, `runOnBattery` 0,
  /// `jobID` a new identifier.
  static std::unique_ptr<ComOrvaneScheduledJob> initWithPath(InitArguments arguments);

  /// A job from its dictionary form (see the top of this file); the schedule
  /// comes from ComOrvaneScheduler::schedulerFromString with "Schedule Type"
  /// and "Schedule Info". Null, with one log line, when `dictionary` is not
  /// a dictionary.
  static std::unique_ptr<ComOrvaneScheduledJob> initFromDictionary(const Value& dictionary);
  static std::unique_ptr<ComOrvaneScheduledJob> initFromDictionary(const Dictionary& dictionary);

  /// A new job for the front-end to fill in: empty path, one empty argument,
  /// an every-day Interval schedule, no log file (so never run), "New Job",
  /// enabled, waiting for 300 idle seconds, not on battery, a new id.
  static std::unique_ptr<ComOrvaneScheduledJob> defaultNewJob();

  ~ComOrvaneScheduledJob();
  ComOrvaneScheduledJob(const ComOrvaneScheduledJob&) = delete;
  ComOrvaneScheduledJob& operator=(const ComOrvaneScheduledJob&) = delete;

  /// The dictionary form: the string, array and dictionary fields when
  /// present, "Schedule Type" / "Schedule Info" when the schedule has a type
  /// / data, both dates, the three flags as booleans, "idleTime" and "id".
  Dictionary dictionaryRep() const;
  /// A readable rendering of dictionaryRep().
  std::string description() const;

  const std::optional<std::string>& jobName() const { return name_; }
  const std::string& jobID() const { return jobID_; }
  /// The log fields of a line about this job (its id and name).
  LogFields logFields(LogEvent event = LogEvent::kNone,
                      std::optional<LogPriority> priority = std::nullopt) const {
    return {.event = event,
            .priority = priority,
            .jobId = jobID_,
            .jobName = name_ ? *name_ : std::string_view()};
  }
  const std::optional<std::string>& logFileName() const { return logFileName_; }
  const std::optional<std::string>& varInfoFile() const;
  const std::optional<std::string>& pathToScript() const { return pathToScript_; }
  const std::optional<std::vector<std::string>>& arguments() const { return arguments_; }
  const std::optional<Dictionary>& varValues() const;
  /// Null for a job without a schedule (never due by schedule).
  ComOrvaneScheduler* scheduler() const { return scheduler_.get(); }

  bool enabled() const { return enabled_; }
  bool waitForIdle() const { return waitForIdle_; }
  int32_t idleTime() const { return idleTime_; }
  /// Whether the daemon wakes the machine from sleep (on mains power) for
  /// the job's due day (daemon/wake_alarm.h).
  bool wakeToRun() const { return wakeToRun_.value_or(false); }
  bool isRunning() const { return isRunning_; }
  /// -1 when the machine has no battery information (powerSourceState()),
  /// otherwise the stored flag, 0 or 1.
  int32_t runOnBattery() const;
  /// The stored flag itself, 0 or 1, whatever the machine.
  int32_t runOnBatteryFlag() const { return runOnBattery_; }
  /// The deadline, time limit and retries, as stored.
  const JobLimits& limits() const;

  void setEnabled(bool enabled);
  void setScheduler(std::unique_ptr<ComOrvaneScheduler> scheduler);

  /// Made when asked for, in the time zone of that moment.
  CalendarDate lastRunStartDate() const { return CalendarDate(lastRunStartSeconds_); }
  CalendarDate lastRunEndDate() const { return CalendarDate(lastRunEndSeconds_); }
  /// Store `date`, or the current moment when absent. Nothing is saved.
  void setLastRunStartDate(std::optional<CalendarDate> date);
  void setLastRunEndDate(std::optional<CalendarDate> date);

  /// The log file's modification time (following a symbolic link at the end
  /// of the path), in whole seconds as the stored dates keep them; the
  /// reference instant when the name is absent or empty or the file cannot
  /// be examined. The file is the one a run opens (logFilePath()).
  CalendarDate logFileDate() const;
  /// The log file name with a leading "~" expanded, as a run opens it; empty
  /// when there is none.
  std::string logFilePath() const;

  /// When the log file changed after the recorded end of the last run, both
  /// stored dates become the log file's date and that date is returned;
  /// otherwise the stored start date.
  CalendarDate lastRunDateMerged();

  /// "-" when lastRunDateMerged() is the reference instant, otherwise its
  /// description ("2007-12-19 16:32:44 -0700").
  std::string lastRunDateInfo();

  /// The command line for display: the path, a space and the arguments
  /// joined by single spaces, without quoting. An absent path or argument
  /// list prints as "(null)".
  std::string scriptCommand() const;

  // ---- Execution (scheduled_job_run.cc) ----

  /// The job gate: false when the job may not run on battery and the
  /// machine runs on battery, or when it waits for idle (and its schedule
  /// allows that) and the user has been idle for fewer than idleTime
  /// seconds (compared unsigned). A probe is asked only when its rule
  /// applies; a failing probe lets the job pass.
  bool permittedToRun() const { return holdBack() == HoldBack::None; }
  /// The gate's answer with its reason: the battery rule is asked first.
  /// A job past its deadline (isPastDeadline(), or started so) does not
  /// wait for idle.
  HoldBack holdBack() const;
  /// Whether the job has a deadline and has been due by its schedule for
  /// at least that many days as of `now`: it was due already on the day
  /// that many days back, for its last start (never run: due since ever).
  /// Only for an enabled job with a schedule by days.
  bool isPastDeadline(const CalendarDate& now) const;
  bool isPastDeadline() const;
  /// Whether the run in progress started past the deadline; it then does
  /// not wait for idle until it ends.
  bool runsPastDeadline() const { return runPastDeadline_; }

  /// A failed run's next try, kept by the runner that saw it fail (in its
  /// memory only: a runner that ends drops it, and the job waits for its
  /// next scheduled day).
  struct PendingRetry {
    int64_t retriesDone = 0;    ///< tries again before this one (0: the first retry)
    double at = 0;              ///< not before this instant (systemClock())
    bool pastDeadline = false;  ///< the failed run started past the deadline
  };
  const std::optional<PendingRetry>& pendingRetry() const;
  void setPendingRetry(std::optional<PendingRetry> retry);
  /// A retry is pending and its time has come (the job then counts as due,
  /// whatever its schedule says, as long as it is enabled and permitted).
  bool retryIsDue() const;
  /// Permitted, enabled, and due by its schedule for the stored
  /// lastRunStartDate. A job without a schedule is never due. A start date
  /// after now (the clock was once set ahead) counts as never run, with one
  /// log line.
  bool isDue() const;
  /// Starts the job's process ("TolvernTool -j <id>", its output and errors
  /// into the truncated log file, the TOLVERN_* variables in its
  /// environment, the inherited environment only when the real user at the
  /// tool's start was root) and returns its task; the job observes the
  /// task's end. None when not due (unless `scheduleOverride`) or already
  /// running; and none, refused, when it cannot start: its program is
  /// missing, not a regular file or not executable, a string that becomes
  /// an argument, a path or an environment value holds a NUL, the log file
  /// cannot be opened safely or its path is longer than the system's limit,
  /// or the process cannot be launched. A refused job keeps its dates and
  /// its log file as they were; a refusal is logged (one line naming the job
  /// and the reason) the first time this record meets it, and then offered
  /// once by takeNewRefusal(). `observer`, when given, is told of the
  /// launch (JobLaunchObserver); when it finds the job running elsewhere
  /// (another process runs it), none, and foundRunningElsewhere() says so:
  /// that is no refusal (the job may start once that run is over), and is
  /// logged once for each run found.
  std::shared_ptr<Task> run(bool scheduleOverride, JobLaunchObserver* observer = nullptr);
  /// Whether the last run() found the job running elsewhere.
  bool foundRunningElsewhere() const { return runningElsewhere_; }
  /// The reason of the last refusal of run(), the first time it is asked
  /// for after a refusal with a reason other than the one before; absent
  /// otherwise. A start clears what was refused.
  std::optional<std::string> takeNewRefusal();
  /// The end of the job's task (delivered on the run loop): closes the log,
  /// clears the running mark, sets lastRunStartDate back to the reference
  /// instant when the task failed and left no log file, and sets
  /// lastRunEndDate to the log file's date. Nothing is saved here.
  void jobDidEnd(const Notification& notification);
  /// Lets go of what a run kept once the job is idle and nothing is left
  /// to say (no refusal or run elsewhere remembered): for a long-lived
  /// process between passes, never from within a run's end.
  void releaseRunState();

  /// The program each job's process starts as: this executable, unless a
  /// test named another (absent restores the default).
  static void setJobProgramForTesting(std::optional<std::string> path);

 private:
  struct PrivateTag {};

 public:
  // Reachable only through the static initialisers above.
  ComOrvaneScheduledJob(PrivateTag, InitArguments arguments);

 private:
  std::optional<std::string> pathToScript_;
  std::optional<std::vector<std::string>> arguments_;
  std::unique_ptr<ComOrvaneScheduler> scheduler_;
  // The instants alone (seconds since the reference instant): a daemon
  // keeps every job between passes, and a CalendarDate's fields are seven
  // times the size.
  double lastRunStartSeconds_ = 0;
  double lastRunEndSeconds_ = 0;
  std::optional<std::string> name_;
  std::optional<std::string> logFileName_;
  bool enabled_ = false;
  bool waitForIdle_ = true;
  int32_t idleTime_ = 300;
  int32_t runOnBattery_ = 0;
  std::optional<bool> wakeToRun_;  ///< absent unless stored
  // The limits and a pending retry, apart: a job without limits pays one
  // null pointer for them.
  struct LimitState {
    JobLimits limits;
    std::optional<PendingRetry> pendingRetry;
  };
  std::unique_ptr<LimitState> limitState_;
  std::string jobID_;
  // The job's variables, which few jobs have: made only for one that does.
  // `jobVarInfo` of the record is always absent and never read, so it has no
  // field here.
  struct Variables {
    std::optional<std::string> infoFile;
    std::optional<Dictionary> values;
  };
  std::unique_ptr<Variables> variables_;
  // What a stored dictionary held that the record cannot interpret, written
  // back over the fields' own keys.
  Dictionary kept_;

  // Run state, used by the execution operations (scheduled_job_run.cc):
  // true from the start of a run by this record until its end is handled.
  bool isRunning_ = false;
  mutable bool futureStartLogged_ = false;
  bool runPastDeadline_ = false;  // the run in progress started past the deadline
  bool runningElsewhere_ = false;  // the last run() found the job running elsewhere

  /// Refuses a start for `reason` (see run()); returns null.
  std::shared_ptr<Task> refuse(std::string reason);
  /// The checks of run() before anything is opened; false with *why.
  bool startable(std::string* why) const;
  // What a run needs while it goes on, and what is said of a start that did
  // not come about until it does: made at the first run() that gets so far
  // (a daemon keeps every job between passes, most of them never run by it,
  // or done running), let go by releaseRunState().
  struct RunState {
    UniqueFd jobTaskStdOut;                  // the open log file of the run in progress
    std::optional<std::string> lastRefusal;  // the reason last refused, until a start
    bool refusalIsNew = false;
    std::string runningElsewhereLogged;  // what was said last of a run found elsewhere
    // The task of the run in progress and the observation of its end (last,
    // so it ends first when the state goes).
    std::shared_ptr<Task> jobTask;
    TaskEndObservation taskEndObservation;
  };
  RunState& runState();
  // Last, so a run in progress ends first when the record is destroyed.
  std::unique_ptr<RunState> runState_;
};

/// True when `date` is exactly the reference instant, which in last-run
/// dates stands for never.
inline bool isReferenceInstant(const CalendarDate& date) {
  return date.timeIntervalSinceReferenceDate() == 0.0;
}

}  // namespace tolvern
