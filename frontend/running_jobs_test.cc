// What the front-ends show of the runs their runners publish.
#include "frontend/running_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "testsupport/temp_root.h"

namespace tolvern::frontend {
namespace {

// Each job shows as its runner publishes it: its pause and why, a stop
// asked for, who runs it; once nothing is published, nothing runs.
TEST(RunningJobs, EachJobShowsAsItsRunnerPublishesIt) {
  // The published files go below a temporary root, apart from the runs of the machine itself.
  testing::TempRoot root;
  const std::string dir = root.at("/var/run/tolvern/running");
  struct Case {
    const char* name;
    bool paused;
    const char* because;
    bool stopRequested;
    const char* runner;
    JobActivity::State state;
    const char* text;
    const char* by;
  };
  // The last case is both paused and asked to stop, and has no runner name, so it checks that
  // stopping wins and that the process id stands in for the name.
  const Case cases[] = {
      {"runs", false, "", false, kRunnerDaemon, JobActivity::State::Running, "running", "the daemon"},
      {"battery", true, kPausedOnBattery, false, kRunnerRunAll, JobActivity::State::Paused,
       "paused (on battery power)", "TolvernTool -X"},
      {"in use", true, kPausedUserActive, false, kRunnerRunOne, JobActivity::State::Paused,
       "paused (the computer is in use)", "TolvernTool -x"},
      {"stopping", true, kPausedOnBattery, true, "", JobActivity::State::Stopping, "stopping",
       "process 77"},
  };
  // The publications must outlive the loop, since the rows are read back only after all of them
  // are made.
  std::vector<PublishedRunFile> files;
  uint64_t runID = 1;
  for (const Case& c : cases) {
    PublishedRun run;
    run.runID = runID++;
    run.jobID = c.name;
    run.runner = c.runner;
    run.runnerPid = 77;
    // The id has already moved on here, so the first start is 790000002 and each later one comes a
    // second after.
    run.startDate = 790000000 + static_cast<double>(runID);
    run.paused = c.paused;
    run.pausedBecause = c.because;
    run.stopRequested = c.stopRequested;
    files.emplace_back();
    std::string error;
    ASSERT_TRUE(files.back().publish(dir, run, &error)) << error;
  }
  std::map<std::string, JobActivity> activity = runningJobs(dir);
  // The names differ and serve as job ids, so no case replaces another in the map.
  ASSERT_EQ(activity.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(activity.count(c.name));
    const JobActivity& a = activity.at(c.name);
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(activityText(a), c.text);
    EXPECT_EQ(runnerText(a), c.by);
  }
  // Destroying the file objects is what ends the publications.
  files.clear();
  EXPECT_TRUE(runningJobs(dir).empty());
}

}  // namespace
}  // namespace tolvern::frontend
