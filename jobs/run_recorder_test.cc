// The runner's record of its runs: how each run ended, and, with two
// runners in one process (each controller with a recorder of its own holds
// its own liveness byte) starting real jobs, one run of a job at a time
// whichever runner asks.
#include "jobs/run_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/job_controller.h"
#include "jobs/job_run_test_fixture.h"
#include "jobs/probes.h"
#include "jobs/probes.h"
#include "jobs/run_journal.h"
#include "jobs/run_state.h"
#include "jobs/run_state.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// What each way a run can end leaves in its end record: the result, the
// exit status or signal, and the time it spent paused (from its suspends
// and resumes, one still paused at its end counting up to it); a run closed
// before its end is stored keeps the end it was closed with.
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
    std::string why;
    ASSERT_TRUE(recorder.willLaunch(*job, &why)) << why;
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
    // The end as the lines tell it is fixed when the run is closed, and
    // recorded as such however long storing it takes.
    std::optional<RunRecord> closed = recorder.closeRun(*job, task);
    ASSERT_TRUE(closed && closed->end);
    clock.clock().advance(7);
    recorder.ended(*job, task);
    EXPECT_EQ(recorder.runInProgress(c.name), nullptr);
    EXPECT_EQ(closed->start.runID, runID);
    EXPECT_EQ(closed->end->result, c.result);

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

class RealRunsTest : public testing::JobRunFixture {
 protected:
  void SetUp() override {
    JobRunFixture::SetUp();
    root_.makeDirs("/Library/Preferences/ByHost");
  }
  void TearDown() override {
    // Whatever failed, no held job outlives the test.
    release();
    JobRunFixture::TearDown();
  }

  RunJournal journal() const { return RunJournal(root_.at("/var/lib/tolvern/runs")); }

  /// A runner: a loaded controller recording into the test's journal.
  std::unique_ptr<ComOrvaneJobController> runner() const {
    auto controller = std::make_unique<ComOrvaneJobController>();
    EXPECT_TRUE(controller->readJobsFromPrefs());
    auto recorder = std::make_shared<RunRecorder>(journal());
    EXPECT_TRUE(recorder->active());
    controller->setRunRecorder(recorder);
    return controller;
  }

  /// A daily job that runs until the file "release" appears (for 20
  /// seconds at most, so a test that fails does not hang).
  Dictionary heldJob(const std::string& id) const {
    return shellJob(id, "Interval", Array{1},
                    "echo run >> " + marker(id + "-runs") + "\nn=0\nwhile [ ! -e " +
                        marker("release") + " ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done");
  }

  size_t runsOf(const std::string& id) const {
    if (!root_.exists("/jobs/" + id + "-runs")) return 0;
    std::string text = root_.readFile("/jobs/" + id + "-runs");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::vector<RunRecord> journalRuns() const {
    std::string error;
    std::optional<RunJournal::Exclusive> exclusive = journal().lockExclusively(&error);
    EXPECT_TRUE(exclusive) << error;
    std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<RunRecord>{});
  }

  void release() const { root_.writeFile("/jobs/release", ""); }

  /// Gives the log an old date, so a runner that read the job earlier does
  /// not take the other's run for a run of today (as it does once the
  /// job's process has emptied the log).
  void ageLog(const std::string& id) const {
    struct timespec old[2] = {{time(nullptr) - 3 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, logPath(id).c_str(), old, 0), 0);
  }
};

// While one runner's run of a job goes on, another's start of it is
// refused: by override (as -x) it fails with one log line that says where
// the job runs, and records nothing; in a pass it is not counted as handled
// and stays due. Once the run has ended, or its runner is gone, the job
// starts again.
TEST_F(RealRunsTest, AJobRunsOnceAtATimeWhicheverRunnerAsks) {
  storeJobs(Array{heldJob("held"), shellJob("other", "Interval", Array{1}, "true")});
  std::unique_ptr<ComOrvaneJobController> first = runner();
  std::unique_ptr<ComOrvaneJobController> second = runner();

  ASSERT_TRUE(first->runJobID("held"));
  ASSERT_TRUE(waitUntil([&] { return runsOf("held") == 1; }, 10));
  testing::CapturedLog log;
  // A pass of the second runner: the held job stays due and the pass runs
  // the other one alone.
  ageLog("held");
  EXPECT_TRUE(second->runJobsThatAreDue());
  ComOrvaneScheduledJob* job = second->jobID("held");
  EXPECT_TRUE(job->foundRunningElsewhere());
  EXPECT_TRUE(job->isDue());
  // By override, as -x asks.
  EXPECT_FALSE(second->runJobID("held"));
  EXPECT_FALSE(second->runJobID("held"));
  EXPECT_TRUE(job->foundRunningElsewhere());
  EXPECT_FALSE(job->isRunning());
  EXPECT_FALSE(second->jobsCurrentlyRunning());
  EXPECT_EQ(runsOf("held"), 1u);
  std::vector<testing::CapturedLine> refusals;
  for (const testing::CapturedLine& line : log.entries)
    if (line.event == LogEvent::kJobAlreadyRunning) refusals.push_back(line);
  ASSERT_THAT(refusals, SizeIs(1)) << "logged once for the run found";
  EXPECT_THAT(refusals[0].message,
              HasSubstr("Job Job held not started: it is already running (started "));
  EXPECT_THAT(refusals[0].message, HasSubstr(", in process " + std::to_string(getpid()) + ")"));
  EXPECT_EQ(refusals[0].jobId, "held");
  second->saveHistory();
  first->saveHistory();
  EXPECT_THAT(storedHistory(), UnorderedElementsAre("Starting job Job held", "Starting job Job other",
                                                    "Job other completed"))
      << "nothing recorded for the refused starts";

  // The run ends: the second runner may start the job.
  release();
  ASSERT_TRUE(runLoopUntil([&] { return !first->jobsCurrentlyRunning(); }, 10));
  unlink(marker("release").c_str());
  ASSERT_TRUE(second->runJobID("held"));
  ASSERT_TRUE(waitUntil([&] { return runsOf("held") == 2; }, 10));
  EXPECT_FALSE(first->runJobID("held")) << "and now the first one may not";

  // Its runner goes away in the middle of the run (as a killed one does):
  // the run no longer counts as running.
  second.reset();
  std::unique_ptr<ComOrvaneJobController> third = runner();
  EXPECT_TRUE(third->runJobID("held"));
  ASSERT_TRUE(waitUntil([&] { return runsOf("held") == 3; }, 10));
  release();
  ASSERT_TRUE(runLoopUntil([&] { return !third->jobsCurrentlyRunning(); }, 10));

  std::vector<RunRecord> runs = journalRuns();
  size_t ofHeld = 0, ended = 0;
  for (const RunRecord& run : runs) {
    if (run.start.jobID != "held") continue;
    ++ofHeld;
    ended += run.end ? 1 : 0;
  }
  EXPECT_EQ(ofHeld, 3u) << "one start record for each run, none for a refusal";
  EXPECT_EQ(ended, 2u) << "the run whose runner went is left to the recovery";
}

// What a runner runs is published while it runs: which job, by whom,
// whether it is paused and why (the reason followed while it stays
// paused), each change announced, nothing left at its end.
TEST_F(RealRunsTest, WhatRunsIsPublishedWithItsPausesAndTheirReasons) {
  Dictionary held = heldJob("held");
  held.set("waitForIdle", true);
  held.set("idleTime", 60);
  storeJobs(Array{held});
  ComOrvaneJobController controller;
  ASSERT_TRUE(controller.readJobsFromPrefs());
  int announced = 0;
  RunPublishing publishing{.runner = kRunnerRunAll, .directory = "", .announce = [&] { ++announced; }};
  controller.setRunRecorder(std::make_shared<RunRecorder>(journal(), std::move(publishing)));

  ASSERT_TRUE(controller.runJobID("held"));
  std::vector<PublishedRun> runs = readPublishedRuns();
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].jobID, "held");
  EXPECT_EQ(runs[0].jobName, "Job held");
  EXPECT_EQ(runs[0].runner, "-X");
  EXPECT_EQ(runs[0].runnerPid, getpid());
  EXPECT_EQ(runs[0].runID, controller.runRecorder()->runInProgress("held")->runID);
  EXPECT_FALSE(runs[0].paused);
  EXPECT_EQ(announced, 1);

  struct Step {
    const char* what;
    int32_t power;
    uint64_t idleSeconds;
    bool paused;
    const char* because;
    int announced;
  };
  const Step steps[] = {
      {"on battery", kPowerSourceBattery, 100000, true, kPausedOnBattery, 2},
      {"still on battery", kPowerSourceBattery, 100000, true, kPausedOnBattery, 2},
      {"on mains while the user works", kPowerSourceMains, 5, true, kPausedUserActive, 3},
      {"the user has gone", kPowerSourceMains, 100000, false, "", 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    probes_.setPowerSourceState(step.power);
    probes_.setIdleSeconds(step.idleSeconds);
    controller.doRunningMaintenance();
    runs = readPublishedRuns();
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_EQ(runs[0].paused, step.paused);
    EXPECT_EQ(runs[0].pausedBecause, step.because);
    EXPECT_EQ(announced, step.announced);
  }
  EXPECT_GT(readPublishedRuns()[0].pausedSeconds, 0.0);

  release();
  ASSERT_TRUE(runLoopUntil([&] { return !controller.jobsCurrentlyRunning(); }, 10));
  EXPECT_THAT(readPublishedRuns(), IsEmpty());
  EXPECT_EQ(announced, 5);
}

// An end the journal could not take is written before the next record, so
// a run that has ended never keeps its job from another runner.
TEST_F(RealRunsTest, AnEndThatCouldNotBeWrittenIsWrittenWithTheNextRecord) {
  storeJobs(Array{shellJob("quick", "Interval", Array{1}, "true"),
                  shellJob("next", "Interval", Array{1}, "true")});
  std::unique_ptr<ComOrvaneJobController> first = runner();
  std::unique_ptr<ComOrvaneJobController> second = runner();
  ASSERT_TRUE(first->runJobID("quick"));
  // The journal cannot be written while the run goes on: it is gone, and
  // a link in its place is refused.
  const std::string path = root_.at("/var/lib/tolvern/runs");
  const std::string kept = root_.readFile("/var/lib/tolvern/runs");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0);
  ASSERT_TRUE(runLoopUntil([&] { return !first->jobsCurrentlyRunning(); }, 10));
  ASSERT_EQ(unlink(path.c_str()), 0);
  root_.writeFile("/var/lib/tolvern/runs", kept, 0644);
  ASSERT_THAT(journalRuns(), SizeIs(1));
  EXPECT_FALSE(journalRuns()[0].end);
  EXPECT_FALSE(second->runJobID("quick")) << "its runner lives and its end is not written";

  // The first runner's next record carries the end along.
  ASSERT_TRUE(first->runJobID("next"));
  ASSERT_TRUE(runLoopUntil([&] { return !first->jobsCurrentlyRunning(); }, 10));
  std::vector<RunRecord> runs = journalRuns();
  ASSERT_THAT(runs, SizeIs(2));
  ASSERT_TRUE(runs[0].end);
  EXPECT_EQ(runs[0].end->result, RunOutcome::Succeeded);
  EXPECT_TRUE(runs[1].end);
  EXPECT_TRUE(second->runJobID("quick"));
  ASSERT_TRUE(runLoopUntil([&] { return !second->jobsCurrentlyRunning(); }, 10));
}

}  // namespace
}  // namespace tolvern
