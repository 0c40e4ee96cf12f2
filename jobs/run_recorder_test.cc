#include "jobs/run_recorder.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/task.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::SizeIs;

// What each way a run can end leaves in its end record: the result, the
// exit status or signal, and the time it spent paused (from its suspends
// and resumes, one still paused at its end counting up to it).
TEST(RunRecorderTest, EachEndIsRecordedWithHowItEndedAndItsTimePaused) {
  struct Case {
    const char* name;
    const char* script;
    bool stopRequested;
    bool pausedAtEnd;
    RunOutcome result;
    int exitStatus;
    int signal;
  };
  const Case cases[] = {
      {"ended well", "exit 0", false, false, RunOutcome::Succeeded, 0, 0},
      {"failed", "exit 3", false, false, RunOutcome::Failed, 3, 0},
      {"killed", "kill -TERM $$", false, false, RunOutcome::Killed, -1, SIGTERM},
      {"its program never ran", "exit 127", false, false, RunOutcome::NotStarted, 127, 0},
      {"stopped by its runner", "kill -TERM $$", true, false, RunOutcome::Stopped, -1, SIGTERM},
      {"stopped while paused", "exit 0", true, true, RunOutcome::Stopped, 0, 0},
  };
  testing::TempRoot root;
  ScopedFakeClock clock(800000000);
  RunJournal journal(root.at("/var/lib/tolvern/runs"));
  RunRecorder recorder(journal);
  ASSERT_TRUE(recorder.active());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = ComOrvaneScheduledJob::initFromDictionary(
        Dictionary{{"id", c.name}, {"name", "Job"}, {"pathToScript", "/bin/true"}});
    ASSERT_TRUE(job);
    recorder.willLaunch(*job);
    recorder.launched(*job);
    ASSERT_NE(recorder.runInProgress(c.name), nullptr);
    const uint64_t runID = recorder.runInProgress(c.name)->runID;
    clock.clock().advance(5);
    recorder.setPaused(c.name, true);
    clock.clock().advance(30);
    recorder.setPaused(c.name, true);  // still the same pause
    clock.clock().advance(10);
    if (!c.pausedAtEnd) recorder.setPaused(c.name, false);
    clock.clock().advance(20);
    if (c.stopRequested) recorder.stopRequested(c.name);

    Task task;
    task.setLaunchPath("/bin/sh");
    task.setArguments({"-c", c.script});
    ASSERT_TRUE(task.launch());
    ASSERT_TRUE(task.waitUntilExit());
    recorder.ended(*job, task);
    EXPECT_EQ(recorder.runInProgress(c.name), nullptr);

    std::string error;
    std::optional<RunJournal::Exclusive> exclusive = journal.lockExclusively(&error);
    ASSERT_TRUE(exclusive) << error;
    std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
    ASSERT_TRUE(runs) << error;
    const RunRecord& run = runs->back();
    EXPECT_EQ(run.start.runID, runID);
    EXPECT_EQ(run.start.runnerID, recorder.runnerID());
    EXPECT_EQ(run.start.runnerPid, getpid());
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->result, c.result);
    EXPECT_EQ(run.end->exitStatus, c.exitStatus);
    EXPECT_EQ(run.end->signal, c.signal);
    EXPECT_DOUBLE_EQ(run.end->pausedSeconds, c.pausedAtEnd ? 60 : 40);
    EXPECT_DOUBLE_EQ(run.end->endDate - run.start.startDate, 65);
  }
}

}  // namespace
}  // namespace tolvern
