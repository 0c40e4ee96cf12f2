/*
 * Turns the runs that runners publish in a directory into one activity per job id, and gives the
 * words the front-ends show for it. Each published run goes through the conversion to an activity,
 * and the two text functions then read only that activity, so they need no access to the
 * directory.
 */
#include "frontend/running_jobs.h"

namespace tolvern::frontend {

// A stop request outranks a pause: a run that is both paused and asked to stop is Stopping, yet
// keeps its pause reason.
JobActivity activityOf(const PublishedRun& run) {
  JobActivity activity;
  activity.state = run.stopRequested ? JobActivity::State::Stopping
                   : run.paused      ? JobActivity::State::Paused
                                     : JobActivity::State::Running;
  if (run.paused) activity.pausedBecause = run.pausedBecause;
  activity.runner = run.runner;
  activity.runnerPid = run.runnerPid;
  activity.started = CalendarDate(run.startDate);
  return activity;
}

std::map<std::string, JobActivity> runningJobs(const std::string& directory) {
  std::map<std::string, JobActivity> activity;
  // In the order of their starts: a later one takes the place of an earlier.
  for (const PublishedRun& run : readPublishedRuns(directory)) activity[run.jobID] = activityOf(run);
  return activity;
}

std::string activityText(const JobActivity& activity) {
  switch (activity.state) {
    case JobActivity::State::Running: return "running";
    case JobActivity::State::Stopping: return "stopping";
    case JobActivity::State::Paused: break;
  }
  if (activity.pausedBecause == kPausedOnBattery) return "paused (on battery power)";
  if (activity.pausedBecause == kPausedUserActive) return "paused (the computer is in use)";
  return "paused";
}

// Any other runner, the empty one included, is named by its process id, such as "process 77".
std::string runnerText(const JobActivity& activity) {
  if (activity.runner == kRunnerDaemon) return "the daemon";
  if (activity.runner == kRunnerRunAll) return "TolvernTool -X";
  if (activity.runner == kRunnerRunOne) return "TolvernTool -x";
  return "process " + std::to_string(activity.runnerPid);
}

}  // namespace tolvern::frontend
