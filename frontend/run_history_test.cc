// The run history's rows from a fixture journal and fixture messages.
#include "frontend/run_history.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvern::frontend {
namespace {

constexpr double kT = 790000000;  // a start; the others are counted from it

RunRecord record(uint64_t id, const std::string& job, double start, std::optional<RunOutcome> result,
                 int exitStatus = -1, int sig = 0, double paused = 0) {
  RunRecord r;
  r.start.runID = id;
  r.start.jobID = "ID-" + job;
  r.start.jobName = job;
  r.start.startDate = kT + start;
  if (result) {
    RunEnd end;
    end.runID = id;
    end.endDate = kT + start + 30;
    end.result = *result;
    end.exitStatus = exitStatus;
    end.signal = sig;
    end.pausedSeconds = paused;
    r.end = end;
  }
  return r;
}

HistoryEntry message(double at, std::string text) { return {CalendarDate(kT + at), std::move(text)}; }

struct Expected {
  std::string job;
  std::string id;
  double start;
  std::optional<double> end;
  const char* text;
  bool wentWrong;
  bool fromMessages;
};

void expectRows(const std::vector<RunRow>& rows, const std::vector<Expected>& expected) {
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + " " + expected[i].job);
    EXPECT_EQ(rows[i].jobName, expected[i].job);
    EXPECT_EQ(rows[i].jobID, expected[i].id);
    EXPECT_EQ(rows[i].start.timeIntervalSinceReferenceDate(), kT + expected[i].start);
    ASSERT_EQ(rows[i].end.has_value(), expected[i].end.has_value());
    if (expected[i].end) {
      EXPECT_EQ(rows[i].end->timeIntervalSinceReferenceDate(), kT + *expected[i].end);
    }
    EXPECT_EQ(runResultText(rows[i]), expected[i].text);
    EXPECT_EQ(runWentWrong(rows[i].result), expected[i].wentWrong);
    EXPECT_EQ(rows[i].fromMessages, expected[i].fromMessages);
  }
}

// Each way the journal tells a run ended, newest first; a run without an
// end runs while its runner publishes it, else it was interrupted.
TEST(RunHistory, EachRunOfTheJournalIsOneRowWithItsResult) {
  std::vector<RunRecord> runs = {
      record(1, "A", 0, RunOutcome::Succeeded, 0, 0, 12.5),
      record(2, "A", 100, RunOutcome::Failed, 3),
      record(3, "B", 200, RunOutcome::Killed, -1, SIGKILL),
      record(4, "B", 300, RunOutcome::NotStarted, 127),
      record(5, "C", 400, RunOutcome::Stopped, -1, SIGTERM),
      record(6, "C", 500, RunOutcome::Interrupted),
      record(7, "D", 600, std::nullopt),
      record(8, "D", 700, std::nullopt),
  };
  std::vector<RunRow> rows = runHistory(runs, {8}, {}, {});
  expectRows(rows, {
                       {"D", "ID-D", 700, std::nullopt, "running", false, false},
                       {"D", "ID-D", 600, std::nullopt, "interrupted", true, false},
                       {"C", "ID-C", 500, std::nullopt, "interrupted", true, false},
                       {"C", "ID-C", 400, 430, "stopped (SIGTERM)", false, false},
                       {"B", "ID-B", 300, 330, "could not start: the job or its program was not found",
                        true, false},
                       {"B", "ID-B", 200, 230, "killed (SIGKILL)", true, false},
                       {"A", "ID-A", 100, 130, "failed (exit status 3)", true, false},
                       {"A", "ID-A", 0, 30, "succeeded", false, false},
                   });
  EXPECT_EQ(rows.back().pausedSeconds, 12.5);
  EXPECT_EQ(runSeconds(rows.back(), CalendarDate(kT + 1000)), 30.0);
  EXPECT_EQ(runSeconds(rows.front(), CalendarDate(kT + 1000)), 300.0);
  EXPECT_FALSE(runSeconds(rows[1], CalendarDate(kT + 1000)));
}

// Before the journal existed the messages alone tell of the runs: a start
// and its completion make a run, the entry after the completion says how
// it went wrong, a second start without an end leaves the first
// interrupted, a refusal before any start is a run of no time. Where the
// journal has a run, its row alone shows, however the messages tell it.
TEST(RunHistory, TheMessagesGiveTheRunsTheJournalDoesNotHave) {
  const std::vector<HistoryEntry> messages = {
      message(-1000, "Hello completed"),  // its start went with older entries
      message(0, "Starting job Nightly backup"),
      message(20, "Nightly backup completed"),
      message(100, "Starting job Nightly backup"),
      message(110, "Nightly backup completed"),
      message(110, "Nightly backup failed with exit status 2"),
      message(200, "Starting job Weekly"),
      message(300, "Starting job Weekly"),
      message(301, "Weekly completed"),
      message(301, "Weekly was killed by signal SIGSEGV"),
      message(400, "Starting job Weekly"),
      message(401, "Weekly completed"),
      message(401, "Weekly was stopped"),
      message(500, "Gone could not start: its program /opt/gone cannot be found: No such file or directory"),
      // The journal has this one (started a moment before the entry).
      message(600.4, "Starting job Hello"),
      message(630, "Hello completed"),
      message(630, "Hello failed with exit status 1"),
      // Found by a later runner: the run started at 650.
      message(700, "Weekly was interrupted (started 2026-01-13 14:37:30 +0200)"),
  };
  std::vector<RunRecord> runs = {record(9, "Hello", 600, RunOutcome::Succeeded, 0)};
  std::vector<RunRow> rows =
      runHistory(runs, {}, messages, {{"Nightly backup", "JOB-N"}, {"Weekly", "JOB-W"}});
  expectRows(rows, {
                       {"Weekly", "JOB-W", 650, std::nullopt, "interrupted", true, true},
                       {"Hello", "ID-Hello", 600, 630, "succeeded", false, false},
                       {"Gone", "", 500, 500,
                        "could not start: its program /opt/gone cannot be found: No such file or directory",
                        true, true},
                       {"Weekly", "JOB-W", 400, 401, "stopped", false, true},
                       {"Weekly", "JOB-W", 300, 301, "killed (SIGSEGV)", true, true},
                       {"Weekly", "JOB-W", 200, std::nullopt, "interrupted", true, true},
                       {"Nightly backup", "JOB-N", 100, 110, "failed (exit status 2)", true, true},
                       {"Nightly backup", "JOB-N", 0, 20, "succeeded", false, true},
                       {"Hello", "", -1000, -1000, "succeeded", false, true},
                   });
}

// A job's last try is its newest row, whatever it was: a refusal the
// messages tell of after the journal's last run of it, or that run.
TEST(RunHistory, EachJobsLastTryIsItsNewestRow) {
  const std::vector<HistoryEntry> messages = {
      message(500, "Nightly could not start: it has no log file"),
      message(50, "Gone could not start: it has no program"),
  };
  std::vector<RunRecord> runs = {record(1, "Nightly", 100, RunOutcome::Succeeded, 0),
                                 record(2, "Weekly", 100, RunOutcome::Succeeded, 0),
                                 record(3, "Weekly", 200, RunOutcome::Failed, 4)};
  std::map<std::string, RunRow> last = lastRunOfEachJob(
      runHistory(runs, {}, messages, {{"Nightly", "ID-Nightly"}, {"Weekly", "ID-Weekly"}}));
  ASSERT_EQ(last.size(), 2u);  // "Gone" is no stored job
  EXPECT_EQ(runResultText(last.at("ID-Nightly")), "could not start: it has no log file");
  EXPECT_EQ(last.at("ID-Nightly").notStartedReason, "it has no log file");
  EXPECT_EQ(runResultText(last.at("ID-Weekly")), "failed (exit status 4)");
}

}  // namespace
}  // namespace tolvern::frontend
