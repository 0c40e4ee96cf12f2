// Which jobs run now, as the processes that run them publish it
// (jobs/run_state.h): the front-ends read that, never the process table,
// so two jobs with the same program are told apart, a job run by the
// daemon, -X or -x shows the same, and a pause shows with its reason.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "jobs/run_state.h"
#include "platform/calendar_date.h"

namespace tolvern::frontend {

/// What a job that runs is doing.
struct JobActivity {
  enum class State { Running, Paused, Stopping };
  State state = State::Running;
  /// kPausedOnBattery, kPausedUserActive, or "" (not paused, or not told).
  std::string pausedBecause;
  /// kRunnerDaemon, kRunnerRunAll, kRunnerRunOne, or "".
  std::string runner;
  pid_t runnerPid = 0;
  CalendarDate started;
  bool operator==(const JobActivity&) const = default;
};

/// The activity of every job that runs now, by its id; a job not listed
/// does not run. Of two runs of one job (a run left by an earlier release
/// beside a new one), the later start counts.
std::map<std::string, JobActivity> runningJobs(
    const std::string& directory = publishedRunsDirectory());

/// The activity's publication form: one run as its runner tells it.
JobActivity activityOf(const PublishedRun& run);

/// "running", "paused (on battery power)", "paused (the computer is in use)",
/// "paused", "stopping".
std::string activityText(const JobActivity& activity);

/// Who runs it: "the daemon", "TolvernTool -X", "TolvernTool -x", or
/// "process N".
std::string runnerText(const JobActivity& activity);

}  // namespace tolvern::frontend
