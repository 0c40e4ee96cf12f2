// What a front-end shows of a job: its schedule in words, when it last ran,
// when its schedule next calls for it, and its conditions, worked out from
// the job dictionary by the same record and schedule classes the tool uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/job_limits.h"
#include "platform/calendar_date.h"
#include "platform/value.h"

namespace tolvern::frontend {

struct JobSummary {
  std::string id;
  std::string name;
  /// "every day", "every Monday and Friday", "on day 15 of every month", ...
  std::string schedule;
  /// The program and its arguments, quoted where a shell would need it.
  std::string command;
  std::optional<std::string> logFile;
  /// The last run (the log file's date when that is later than the stored
  /// end); none when it never ran.
  std::optional<CalendarDate> lastRun;
  /// The schedule calls for a run now (it may still wait for an idle user
  /// or for mains power).
  bool dueNow = false;
  /// The first later day on which the schedule calls for a run; none when
  /// it is due now, not enabled, or not scheduled by days.
  std::optional<CalendarDate> nextDueDay;
  /// "now", "YYYY-MM-DD", "after the next wake", "never (disabled)" or
  /// "never (no schedule)".
  std::string nextDue;
  bool enabled = false;
  /// Whether the runner holds it back while the user is active: its setting,
  /// unless the schedule sets it aside (a Wake job never waits).
  bool waitForIdle = true;
  /// The stored setting, which only schedules other than Wake follow.
  bool waitForIdleSetting = true;
  int32_t idleTime = 300;
  /// Whether the runner lets it run on battery power.
  bool runOnBattery = false;
  /// Whether the daemon wakes the machine from sleep for its due days: its
  /// setting, for a schedule by days (a job run after each wake has no day
  /// to wake for).
  bool wakeToRun = false;
  /// The stored "wakeToRun" (missing: false).
  bool wakeToRunSetting = false;
  std::optional<std::string> configFile;
  std::optional<Dictionary> configValues;
  /// The file of configuration management the job comes from, for a
  /// managed job (jobs/managed_jobs.h), which cannot be changed here.
  std::optional<std::string> managedBy;
  /// The deadline, time limit and retries as stored (jobs/job_limits.h).
  JobLimits limits;
  /// It has a deadline and has been due for that many days: it runs
  /// without waiting for an idle user.
  bool overdue = false;
};

/// The summary of one job dictionary as of `now`. A value that is not a
/// dictionary gives an empty summary named "(not a job)".
JobSummary summarizeJob(const Value& job, const CalendarDate& now);

/// The schedule of `type` with `info` in words.
std::string describeSchedule(const std::optional<std::string>& type, const Array* info);

/// "YYYY-MM-DD HH:MM" in local time.
std::string shortDateText(const CalendarDate& date);

/// A shell-safe rendering of one word ('it''s' style quoting where needed).
std::string shellQuoted(const std::string& word);

}  // namespace tolvern::frontend
