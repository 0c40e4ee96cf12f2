#include "jobs/run_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/job_controller.h"
#include "jobs/job_run_test_fixture.h"
#include "jobs/run_recorder.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr double kDay = 86400;

class RunRecoveryTest : public testing::JobRunFixture {
 protected:
  void SetUp() override {
    JobRunFixture::SetUp();
    root_.makeDirs("/Library/Preferences/ByHost");
    now_ = std::floor(systemClock().now());
  }

  RunJournal journal() const { return RunJournal(root_.at("/var/lib/tolvern/runs")); }

  /// A daily job, last started two days ago, whose log file was written a
  /// minute ago (by the run that is to be recovered).
  Dictionary dailyJob(const std::string& id) const {
    root_.writeFile("/var/log/" + id + ".log", "half of the output\n");
    setModified(logPath(id), now_ - 60);
    Dictionary job = shellJob(id, "Interval", Array{1}, "true");
    job.set("lastRunStartDate", Date{previousStart()});
    job.set("lastRunEndDate", Date{previousStart() + 10});
    return job;
  }

  static void setModified(const std::string& path, double referenceSeconds) {
    const double unixSeconds = referenceSeconds + 978307200.0;
    struct timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                                {static_cast<time_t>(unixSeconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  double previousStart() const { return now_ - 2 * kDay; }
  double runStart() const { return now_ - 120; }

  RunStart startOf(const std::string& jobID, uint64_t runID, uint64_t runnerID) const {
    RunStart start;
    start.runID = runID;
    start.runnerID = runnerID;
    start.runnerPid = 999999;
    start.runnerStartTime = 1;
    start.startDate = runStart() + 0.5;
    start.previousStartDate = previousStart();
    start.jobID = jobID;
    start.jobName = "Job " + jobID;
    return start;
  }

  void appendToJournal(const std::string& record) const {
    std::string error;
    ASSERT_TRUE(journal().append(record, &error)) << error;
  }

  std::vector<RunRecord> journalRuns() const {
    std::string error;
    std::optional<RunJournal::Exclusive> exclusive = journal().lockExclusively(&error);
    EXPECT_TRUE(exclusive) << error;
    if (!exclusive) return {};
    std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<RunRecord>{});
  }

  /// Recovers with a controller of its own, as a runner's start does.
  std::optional<std::vector<RunStart>> recover() const {
    ComOrvaneJobController controller;
    EXPECT_TRUE(controller.readJobsFromPrefs());
    return recoverInterruptedRuns(controller, journal());
  }

  /// Whether the job would run now: a fresh controller's job, its log's
  /// date merged as a start does.
  bool dueNow(const std::string& id) const {
    ComOrvaneJobController controller;
    EXPECT_TRUE(controller.readJobsFromPrefs());
    ComOrvaneScheduledJob* job = controller.jobID(id);
    if (!job) return false;
    job->lastRunDateMerged();
    return job->isDue();
  }

  /// The job's stored start and end dates.
  static std::vector<std::optional<Value>> datesOf(const std::optional<Dictionary>& job) {
    if (!job) return {};
    auto date = [&](const char* key) -> std::optional<Value> {
      const Value* value = job->find(key);
      return value ? std::optional<Value>(*value) : std::nullopt;
    };
    return {date("lastRunStartDate"), date("lastRunEndDate")};
  }
  std::vector<std::optional<Value>> storedDates(const std::string& id) const {
    return datesOf(storedJob(id));
  }

  std::vector<std::string> interruptedEntries() const {
    std::vector<std::string> found;
    for (const std::string& message : storedHistory())
      if (message.find(" was interrupted") != std::string::npos) found.push_back(message);
    return found;
  }

  double now_ = 0;
};

// Which runs without an end were interrupted: exactly those whose runner no
// longer holds its lock, whatever process now has the pid it had.
TEST_F(RunRecoveryTest, ARunIsInterruptedOnlyWhenItsRunnerIsGone) {
  struct Case {
    const char* name;
    bool runnerHoldsLock;
    bool pidOfALiveProcess;  // the recorded pid is taken by another process
    bool jobInList;
    bool endRecorded;
    bool interrupted;
  };
  const Case cases[] = {
      {"runner gone", false, false, true, false, true},
      {"runner alive", true, false, true, false, false},
      {"pid reused by another process", false, true, true, false, true},
      {"job removed since", false, false, false, false, true},
      {"end recorded", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::removeTree(root_.at("/var/lib/tolvern"));
    Array jobs{dailyJob("other")};
    if (c.jobInList) jobs.push_back(dailyJob("run"));
    storeJobs(jobs);
    Preferences::shared().setValue("Job History", std::nullopt);
    ASSERT_TRUE(Preferences::shared().synchronize());
    const std::optional<Dictionary> jobBefore = storedJob("run");

    std::string error;
    RunWriter runner = journal().openWriter(&error);
    ASSERT_TRUE(runner) << error;
    RunStart start = startOf("run", 0xabc, runner.runnerID());
    if (c.pidOfALiveProcess) start.runnerPid = getpid();
    appendToJournal(formatRunRecord(start));
    if (c.endRecorded) {
      RunEnd end;
      end.runID = start.runID;
      end.endDate = now_ - 30;
      end.exitStatus = 0;
      appendToJournal(formatRunRecord(end));
    }
    if (!c.runnerHoldsLock) runner = RunWriter();

    std::optional<std::vector<RunStart>> recovered = recover();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->size(), c.interrupted ? 1u : 0u);

    std::vector<RunRecord> runs = journalRuns();
    ASSERT_EQ(runs.size(), 1u);
    if (c.interrupted) {
      EXPECT_THAT(interruptedEntries(),
                  ElementsAre("Job run was interrupted (started " +
                              CalendarDate(start.startDate).description() + ")"));
      ASSERT_TRUE(runs[0].end);
      EXPECT_EQ(runs[0].end->result, RunOutcome::Interrupted);
    } else {
      EXPECT_THAT(interruptedEntries(), IsEmpty());
      EXPECT_EQ(static_cast<bool>(runs[0].end), c.endRecorded);
    }
    if (c.jobInList) {
      // Due again after an interrupted run; after a run that ended, or one
      // still running, its log's date counts as that run.
      EXPECT_EQ(dueNow("run"), c.interrupted);
      if (!c.interrupted) {
        EXPECT_EQ(storedDates("run"), datesOf(jobBefore));
      }
    } else {
      EXPECT_FALSE(storedJob("run"));
    }
    // The other job is left as it was.
    EXPECT_FALSE(dueNow("other"));

    // A later runner finds nothing more to do.
    std::optional<std::vector<RunStart>> again = recover();
    ASSERT_TRUE(again);
    EXPECT_THAT(*again, IsEmpty());
    EXPECT_EQ(interruptedEntries().size(), c.interrupted ? 1u : 0u);
  }
}

// Dates that something moved to the log file's since the run started (a
// job read without stored dates takes them from its log; another process
// merged them) do not hide the run: the job is due again all the same.
TEST_F(RunRecoveryTest, DatesTakenFromTheLogSinceDoNotHideTheRun) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "merged and stored" : "not stored");
    testing::removeTree(root_.at("/var/lib/tolvern"));
    Dictionary job = dailyJob("run");
    job.erase("lastRunStartDate");
    job.erase("lastRunEndDate");
    if (stored) {
      job.set("lastRunStartDate", Date{now_ - 60});
      job.set("lastRunEndDate", Date{now_ - 60});
    }
    storeJobs(Array{job});
    ASSERT_FALSE(dueNow("run"));
    appendToJournal(formatRunRecord(startOf("run", 0xdef, 0x12345)));

    std::optional<std::vector<RunStart>> recovered = recover();
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->size(), 1u);
    EXPECT_TRUE(dueNow("run"));
  }
}

// What a runner's recorder leaves while it lives is never recovered; once
// it is gone, its run without an end is.
TEST_F(RunRecoveryTest, ARecorderKeepsItsRunsUntilItIsGone) {
  storeJobs(Array{dailyJob("run")});
  ComOrvaneJobController controller;
  ASSERT_TRUE(controller.readJobsFromPrefs());
  auto recorder = std::make_shared<RunRecorder>(journal());
  ASSERT_TRUE(recorder->active());
  ComOrvaneScheduledJob* job = controller.jobID("run");
  ASSERT_NE(job, nullptr);
  std::string why;
  ASSERT_TRUE(recorder->willLaunch(*job, &why)) << why;
  recorder->launched(*job);
  ASSERT_NE(recorder->runInProgress("run"), nullptr);
  EXPECT_DOUBLE_EQ(recorder->runInProgress("run")->previousStartDate, previousStart());

  std::optional<std::vector<RunStart>> recovered = recover();
  ASSERT_TRUE(recovered);
  EXPECT_THAT(*recovered, IsEmpty());

  recorder.reset();
  recovered = recover();
  ASSERT_TRUE(recovered);
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_THAT(interruptedEntries(), ElementsAre(StartsWith("Job run was interrupted (started ")));
  EXPECT_TRUE(dueNow("run"));
}

}  // namespace
}  // namespace tolvern
