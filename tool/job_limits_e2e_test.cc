// Runs the real TolvernTool with -X and -x in a temporary root, as root, on
// jobs with a deadline, a time limit or retries, with the idle time and the
// power source given through the root's fixture files and the days that
// matter given through the jobs' stored run dates; checks what the jobs did
// and what the history and the run journal say of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jobs/job_limits.h"
#include "jobs/run_journal.h"
#include "platform/calendar_date.h"
#include "platform/token_store.h"
#include "testsupport/run_process.h"
#include "tool/tool_e2e_fixture.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunOptions;
using testing::RunResult;

class JobLimitsE2E : public testing::ToolE2EFixture {
 protected:
  // A daily job that waits for 300 idle seconds, last started `daysAgo`
  // days ago.
  Dictionary dailyJob(const std::string& id, const std::string& body, int daysAgo) const {
    Dictionary job = shellJob(id, "Interval", Array{1}, body);
    job.set("waitForIdle", true);
    job.set("idleTime", 300);
    job.set("lastRunStartDate", CalendarDate::date().dateByAddingDays(-daysAgo).asDate());
    return job;
  }

  std::vector<RunRecord> journalRuns() const {
    return parseRunJournal(root_.readFile("/var/lib/tolvern/runs"));
  }
};

// ---- The deadline ----

// The user works on: a job due for its deadline's days runs all the same,
// one due for fewer waits, and so does one without a deadline; on battery
// the late one still waits, until it may run there.
TEST_F(JobLimitsE2E, AJobDueForItsDeadlineNoLongerWaitsForIdleButStillForMains) {
  setIdleMilliseconds(2000);
  Dictionary late = dailyJob("late", "touch " + marker("late"), 4);  // due for 3 days
  late.set(kDeadlineDaysKey, 3);
  Dictionary early = dailyJob("early", "touch " + marker("early"), 3);  // due for 2 days
  early.set(kDeadlineDaysKey, 3);
  Dictionary plain = dailyJob("plain", "touch " + marker("plain"), 30);
  storeJobs(Array{late, early, plain});

  setOnBattery(true);
  RunResult held = runTool({"-X"});
  EXPECT_EQ(held.exitStatus(), 0) << held.err;
  EXPECT_FALSE(root_.exists("/jobs/late")) << "on battery it waits for mains power";

  setOnBattery(false);
  RunResult run = runTool({"-X"});
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_TRUE(root_.exists("/jobs/late"));
  EXPECT_FALSE(root_.exists("/jobs/early")) << "not due long enough: it waits";
  EXPECT_FALSE(root_.exists("/jobs/plain")) << "no deadline: it waits";
  EXPECT_THAT(storedHistory(), ElementsAre("Job late is past its deadline of 3 days",
                                           "Starting job Job late", "Job late completed"));
  EXPECT_THAT(run.err, HasSubstr("Job late is past its deadline of 3 days"));

  // It ran today: not overdue any more, so the next pass leaves it.
  RunResult again = runTool({"-X"});
  EXPECT_EQ(again.exitStatus(), 0) << again.err;
  EXPECT_EQ(storedHistory().size(), 3u);
}

// ---- The time limit ----

// A run that goes on past its limit is stopped, with everything it started,
// and the history says why; the journal counts it as stopped. A run within
// its limit is left alone.
TEST_F(JobLimitsE2E, ARunPastItsTimeLimitIsStoppedWithItsTree) {
  Dictionary slow = shellJob("slow", "Interval", Array{1},
                             "sleep 60 & echo $! > " + marker("child") + "; wait");
  slow.set(kTimeLimitKey, 1);
  Dictionary quick = shellJob("quick", "Interval", Array{1}, "true");
  quick.set(kTimeLimitKey, 3600);
  storeJobs(Array{slow, quick});

  RunResult run = runTool({"-X"});
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job slow", "Job slow completed",
                          "Job slow was stopped at its time limit of 1 second",
                          "Starting job Job quick", "Job quick completed"));
  EXPECT_THAT(run.err, HasSubstr("Stopping job Job slow: it has run for its time limit of 1 seconds"));
  const std::string child = root_.readFile("/jobs/child");
  ASSERT_FALSE(child.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(child));
  EXPECT_TRUE(waitUntil([&] { return kill(pid, 0) != 0 || processState(pid) == 'Z'; }, 10))
      << "the job's child was stopped too";
  const std::vector<RunRecord> runs = journalRuns();
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(runs[0].end);
  EXPECT_EQ(runs[0].end->result, RunOutcome::Stopped);
  EXPECT_LT(runs[0].end->endDate - runs[0].start.startDate, 30.0) << "well before its sleep ended";
  ASSERT_TRUE(runs[1].end);
  EXPECT_EQ(runs[1].end->result, RunOutcome::Succeeded);
}

// A person's run now keeps to the limit as well.
TEST_F(JobLimitsE2E, ARunNowKeepsToItsTimeLimit) {
  Dictionary slow = shellJob("slow", "Interval", Array{1}, "sleep 60");
  slow.set(kTimeLimitKey, 1);
  storeJobs(Array{slow});
  RunResult run = runTool({"-x"}, authorizationForm() + "slow");
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job slow", "Job slow completed",
                          "Job slow was stopped at its time limit of 1 second"));
}

// ---- Retries ----

// One run of -X waits for each retry: a job that fails twice and then
// succeeds runs three times, each try in the history and the journal.
TEST_F(JobLimitsE2E, OneRunOfTheToolTriesAFailedJobAgainAfterItsDelay) {
  const std::string count = marker("count");
  Dictionary flaky = shellJob("flaky", "Interval", Array{1},
                              "n=$(cat " + count + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                                  count + "; [ $n -ge 3 ] || exit 7");
  flaky.set(kRetryCountKey, 3);
  flaky.set(kRetryDelayKey, 1);
  storeJobs(Array{flaky});
  RunResult run = runTool({"-X"});
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job flaky", "Job flaky completed",
                          "Job flaky failed with exit status 7",
                          "Job flaky is tried again in 1 second (retry 1 of 3)",
                          "Trying job Job flaky again (retry 1 of 3)", "Starting job Job flaky",
                          "Job flaky completed", "Job flaky failed with exit status 7",
                          "Job flaky is tried again in 1 second (retry 2 of 3)",
                          "Trying job Job flaky again (retry 2 of 3)", "Starting job Job flaky",
                          "Job flaky completed"));
  const std::vector<RunRecord> runs = journalRuns();
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_TRUE(runs[0].end && runs[1].end && runs[2].end);
  EXPECT_EQ(runs[0].end->result, RunOutcome::Failed);
  EXPECT_EQ(runs[1].end->result, RunOutcome::Failed);
  EXPECT_EQ(runs[2].end->result, RunOutcome::Succeeded);
  EXPECT_GE(runs[1].start.startDate - runs[0].end->endDate, 1.0) << "not before its delay";
  // It ran today: the next run of the tool leaves it.
  EXPECT_EQ(runTool({"-X"}).exitStatus(), 0);
  EXPECT_EQ(journalRuns().size(), 3u);
}

// A retry held back when its time comes (here the failed try itself took
// the machine off mains power) is not waited for by -X: the run ends, and
// the job waits for its next day.
TEST_F(JobLimitsE2E, ARetryHeldBackIsLeftForTheJobsNextDay) {
  Dictionary failing = shellJob("fail", "Interval", Array{1},
                                "echo 0 > " + root_.at("/sys/class/power_supply/AC/online") +
                                    "; echo Discharging > " +
                                    root_.at("/sys/class/power_supply/BAT0/status") + "; exit 1");
  failing.set(kRetryCountKey, 3);
  failing.set(kRetryDelayKey, 0);
  storeJobs(Array{failing});
  RunResult run = runTool({"-X"});
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job fail", "Job fail completed",
                          "Job fail failed with exit status 1",
                          "Job fail is tried again in 0 seconds (retry 1 of 3)"));
  EXPECT_EQ(journalRuns().size(), 1u);
}

}  // namespace
}  // namespace tolvern
