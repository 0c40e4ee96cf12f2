// The deadline, the time limit and retries in the due-job pass, with real
// job processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/job_controller.h"
#include "jobs/job_limits.h"
#include "jobs/job_run_test_fixture.h"
#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "testsupport/captured_log.h"

namespace tolvern {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::JobRunFixture;

class LimitsPassTest : public JobRunFixture {
 protected:
  std::unique_ptr<ComOrvaneJobController> loadedController() {
    auto controller = std::make_unique<ComOrvaneJobController>();
    controller->readJobsFromPrefs();
    return controller;
  }

  // A job waiting for 300 idle seconds, last started `daysAgo` days ago.
  Dictionary idleJob(const std::string& id, const std::string& body, int daysAgo) {
    Dictionary job = shellJob(id, "Interval", Array{1}, body);
    job.set("waitForIdle", true);
    job.set("idleTime", 300);
    job.set("lastRunStartDate", CalendarDate::date().dateByAddingDays(-daysAgo).asDate());
    return job;
  }
};

// ---- The deadline ----

TEST_F(LimitsPassTest, AJobPastItsDeadlineRunsWhileTheUserIsActiveAndTheHistorySaysSo) {
  probes_.setIdleSeconds(5);
  Dictionary late = idleJob("late", "touch " + marker("late"), 10);
  late.set(kDeadlineDaysKey, 3);
  Dictionary early = idleJob("early", "touch " + marker("early"), 10);
  early.set(kDeadlineDaysKey, 30);
  Dictionary plain = idleJob("plain", "touch " + marker("plain"), 10);
  storeJobs(Array{late, early, plain});
  testing::CapturedLog log;
  auto controller = loadedController();
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_TRUE(root_.exists("/jobs/late"));
  EXPECT_FALSE(root_.exists("/jobs/early")) << "not past its deadline: it waits";
  EXPECT_FALSE(root_.exists("/jobs/plain")) << "no deadline: it waits";
  EXPECT_THAT(storedHistory(), ElementsAre("Job late is past its deadline of 3 days",
                                           "Starting job Job late", "Job late completed"));
  bool told = false;
  for (const testing::CapturedLine& line : log.entries)
    told |= line.event == LogEvent::kJobPastDeadline && line.jobId == "late" &&
            line.priority == LogPriority::kNotice;
  EXPECT_TRUE(told) << "the journal finds it by its own message id";
  EXPECT_FALSE(controller->jobID("late")->isPastDeadline()) << "it ran today";
}

// A job that never ran is due since ever: past any deadline, and the
// history says why rather than claiming the deadline's days.
TEST_F(LimitsPassTest, AJobThatNeverRanIsPastItsDeadlineAndTheHistorySaysItNeverRan) {
  probes_.setIdleSeconds(5);
  Dictionary fresh = idleJob("fresh", "true", 0);
  fresh.erase("lastRunStartDate");
  fresh.set(kDeadlineDaysKey, 3);
  storeJobs(Array{fresh});
  auto controller = loadedController();
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(storedHistory(),
              ElementsAre("Job fresh is past its deadline of 3 days: it has never run",
                          "Starting job Job fresh", "Job fresh completed"));
}

// Started past its deadline, the run goes on while the user works; it still
// pauses on battery, as the job asks.
TEST_F(LimitsPassTest, ARunPastItsDeadlineIsNotPausedForTheUserButStillOnBattery) {
  probes_.setIdleSeconds(5);
  Dictionary late = idleJob("late", "sleep 30", 10);
  late.set(kDeadlineDaysKey, 1);
  storeJobs(Array{late});
  auto controller = loadedController();
  ASSERT_TRUE(controller->runJob(controller->jobID("late"), false));
  const auto& entry = controller->currentRunningJobs()->front();
  EXPECT_TRUE(entry.scheduledJob->runsPastDeadline());
  controller->doRunningMaintenance();
  EXPECT_FALSE(entry.taskSuspended) << "the user is active, but the job is past its deadline";
  probes_.setPowerSourceState(kPowerSourceBattery);
  controller->doRunningMaintenance();
  EXPECT_TRUE(entry.taskSuspended);
  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_FALSE(controller->jobID("late")->runsPastDeadline());
}

// A person's run now never waits: nothing about a deadline is recorded.
TEST_F(LimitsPassTest, ARunNowOfAJobPastItsDeadlineSaysNothingOfIt) {
  Dictionary late = idleJob("late", "true", 10);
  late.set(kDeadlineDaysKey, 1);
  storeJobs(Array{late});
  auto controller = loadedController();
  ASSERT_TRUE(controller->runJobID("late"));
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job late", "Job late completed"));
}

// ---- The time limit ----

// Only the time the run runs counts: on a clock the test moves, a run
// paused on battery for longer than its limit is not stopped, and is
// stopped once it has run for the limit, suspended time aside. Until then
// a runner's wait ends no sooner than the limit calls for.
TEST_F(LimitsPassTest, TheTimeLimitCountsOnlyTheTimeTheRunRuns) {
  ScopedFakeClock clock(systemClock().now());
  Dictionary slow = shellJob("slow", "Interval", Array{1}, "sleep 60");
  slow.set(kTimeLimitKey, 100);
  Dictionary plain = shellJob("plain", "Interval", Array{1}, "sleep 60");
  storeJobs(Array{slow, plain});
  auto controller = loadedController();
  ASSERT_TRUE(controller->runJob(controller->jobID("slow"), false));
  ASSERT_TRUE(controller->runJob(controller->jobID("plain"), false));
  const auto& entries = *controller->currentRunningJobs();
  EXPECT_EQ(controller->secondsUntilNextCheck(10), 10);

  clock.clock().advance(95);
  EXPECT_DOUBLE_EQ(controller->secondsUntilNextCheck(10), 5);
  probes_.setPowerSourceState(kPowerSourceBattery);
  controller->doRunningMaintenance();
  ASSERT_TRUE(entries[0].taskSuspended);
  EXPECT_EQ(controller->secondsUntilNextCheck(10), 10) << "a paused run asks for no wake-up";
  clock.clock().advance(500);
  controller->doRunningMaintenance();
  EXPECT_FALSE(entries[0].stopping) << "time paused does not count";

  probes_.setPowerSourceState(kPowerSourceMains);
  controller->doRunningMaintenance();
  ASSERT_FALSE(entries[0].taskSuspended);
  clock.clock().advance(4);
  controller->doRunningMaintenance();
  EXPECT_FALSE(entries[0].stopping) << "99 seconds run";
  EXPECT_DOUBLE_EQ(controller->secondsUntilNextCheck(10), 1);
  clock.clock().advance(1);
  controller->doRunningMaintenance();
  EXPECT_TRUE(entries[0].stopping);
  EXPECT_TRUE(entries[0].timedOut);
  EXPECT_FALSE(entries[1].stopping) << "a job without a limit runs on";
  EXPECT_TRUE(runLoopUntil([&] { return controller->currentRunningJobs()->size() == 1; }, 10));
  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job slow", "Starting job Job plain", "Job slow completed",
                          "Job slow was stopped at its time limit of 100 seconds",
                          "Job plain completed", "Job plain was killed by signal SIGTERM"));
}

// A tree that ignores its stop (SIGTERM, here at its time limit) is killed
// once it has had a while to end: a time limit holds, and so does a person's
// stop.
TEST_F(LimitsPassTest, ATreeThatIgnoresItsStopIsKilledAWhileLater) {
  ScopedFakeClock clock(systemClock().now());
  Dictionary stubborn = shellJob("stubborn", "Interval", Array{1},
                                 "trap '' TERM; touch " + marker("trapped") +
                                     "; while :; do sleep 1; done");
  stubborn.set(kTimeLimitKey, 10);
  storeJobs(Array{stubborn});
  auto controller = loadedController();
  ASSERT_TRUE(controller->runJob(controller->jobID("stubborn"), false));
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/trapped"); }, 10));
  const auto& entries = *controller->currentRunningJobs();
  clock.clock().advance(10);
  controller->doRunningMaintenance();
  ASSERT_TRUE(entries[0].stopping);
  EXPECT_DOUBLE_EQ(controller->secondsUntilNextCheck(30), 20) << "woken for the kill";
  clock.clock().advance(19);
  controller->doRunningMaintenance();
  EXPECT_FALSE(entries[0].killedAfterStop);
  EXPECT_FALSE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 0.5))
      << "the tree ignores SIGTERM";
  clock.clock().advance(1);
  controller->doRunningMaintenance();
  EXPECT_TRUE(entries[0].killedAfterStop);
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_THAT(storedHistory(), Contains("Job stubborn was stopped at its time limit of 10 seconds"));
}

// ---- Retries ----

// On a clock the test moves: a scheduled run that fails is tried again
// once its delay has passed (not before), each try in the history, until
// the retries are used up; then the job waits for its next day.
TEST_F(LimitsPassTest, AFailedRunIsTriedAgainAfterItsDelayUntilTheRetriesAreUsedUp) {
  ScopedFakeClock clock(systemClock().now());
  Dictionary failing = shellJob("fail", "Interval", Array{1}, "exit 3");
  failing.set(kRetryCountKey, 2);
  failing.set(kRetryDelayKey, 60);
  storeJobs(Array{failing});
  auto controller = loadedController();
  const double start = systemClock().now();
  ASSERT_TRUE(controller->runJobsThatAreDue());
  EXPECT_EQ(controller->nextRetryDate(), start + 60);
  ASSERT_TRUE(controller->reloadJobsFromPrefs());
  EXPECT_EQ(controller->nextRetryDate(), start + 60) << "a changed list keeps the retry";
  clock.clock().advance(59);
  EXPECT_FALSE(controller->runJobsThatAreDue()) << "not before its delay";
  clock.clock().advance(1);
  ASSERT_TRUE(controller->runJobsThatAreDue());
  clock.clock().advance(60);
  ASSERT_TRUE(controller->runJobsThatAreDue());
  EXPECT_FALSE(controller->nextRetryDate());
  clock.clock().advance(3600);
  EXPECT_FALSE(controller->runJobsThatAreDue()) << "it waits for its next day";
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job fail", "Job fail completed",
                          "Job fail failed with exit status 3",
                          "Job fail is tried again in 60 seconds (retry 1 of 2)",
                          "Trying job Job fail again (retry 1 of 2)", "Starting job Job fail",
                          "Job fail completed", "Job fail failed with exit status 3",
                          "Job fail is tried again in 60 seconds (retry 2 of 2)",
                          "Trying job Job fail again (retry 2 of 2)", "Starting job Job fail",
                          "Job fail completed", "Job fail failed with exit status 3",
                          "Job fail failed on its last try (retry 2 of 2); it runs again when it "
                          "is next due"));
}

// What ends the retries, and what never starts them: a try that succeeds,
// a run stopped at its time limit, a run now, a job without retries.
TEST_F(LimitsPassTest, RetriesEndWithASuccessAndAreNotForStopsOrRunsNow) {
  ScopedFakeClock clock(systemClock().now());
  const std::string count = marker("count");
  Dictionary flaky = shellJob("flaky", "Interval", Array{1},
                              "n=$(cat " + count + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                                  count + "; [ $n -ge 2 ]");
  flaky.set(kRetryCountKey, 5);
  flaky.set(kRetryDelayKey, 0);
  Dictionary slow = shellJob("slow", "Interval", Array{1}, "sleep 60");
  slow.set(kRetryCountKey, 5);
  slow.set(kTimeLimitKey, 1);
  Dictionary plain = shellJob("plain", "Interval", Array{1}, "exit 1");
  Dictionary now = shellJob("now", "Interval", Array{1}, "exit 1");
  now.set("lastRunStartDate", CalendarDate::date().asDate());  // ran today: run now only
  now.set(kRetryCountKey, 5);
  storeJobs(Array{flaky, plain, now});
  auto controller = loadedController();
  ASSERT_TRUE(controller->runJobsThatAreDue());
  ASSERT_TRUE(controller->nextRetryDate()) << "flaky failed once";
  ASSERT_TRUE(controller->runJobsThatAreDue());
  EXPECT_EQ(root_.readFile("/jobs/count"), "2\n");
  EXPECT_FALSE(controller->nextRetryDate()) << "it succeeded; plain has no retries";
  ASSERT_TRUE(controller->runJobID("now"));
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_FALSE(controller->nextRetryDate()) << "a person's run now is not tried again";

  storeJobs(Array{slow});
  controller = loadedController();
  ASSERT_TRUE(controller->runJob(controller->jobID("slow"), false));
  clock.clock().advance(2);
  controller->doRunningMaintenance();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  EXPECT_FALSE(controller->nextRetryDate()) << "a run stopped at its limit is not tried again";
}

}  // namespace
}  // namespace tolvern
