/*
 * Checks which event and which fields, in which order, a run's end line gets for each outcome
 * listed, and that a run without an id leaves that field out.
 */
#include "jobs/run_end_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/scheduled_job.h"

namespace tolvern {
namespace {

using ::testing::ElementsAreArray;

// Copies the views into strings of their own as NAME=value, keeping the order, so the comparisons
// below check the order too.
std::vector<std::string> fieldsOf(const LogFields& fields) {
  std::vector<std::string> out;
  for (const LogField& f : fields.extra) out.push_back(std::string(f.name) + "=" + std::string(f.value));
  return out;
}

TEST(RunEndFieldsTest, EachWayARunEndsGivesItsEventResultAndStatus) {
  std::unique_ptr<ComOrvaneScheduledJob> job =
      ComOrvaneScheduledJob::initFromDictionary(Dictionary{{"id", "ID-1"}, {"name", "Daily"}});
  RunStart start;
  // The zeros at the front and inside show that the id is padded to 16 digits.
  start.runID = 0x00ab00cd00ef0012;
  start.startDate = 1000.0;
  struct Case {
    RunOutcome result;
    // -1 stands for a program that did not exit by itself: the killed and stopped cases have it
    // and get no TOLVERN_EXIT_STATUS, only the signal.
    int exitStatus;
    int signal;
    double endDate;
    double paused;
    LogEvent event;
    std::vector<std::string> fields;
  } cases[] = {
      {RunOutcome::Succeeded, 0, 0, 1002.5, 0, LogEvent::kJobCompleted,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=succeeded", "TOLVERN_EXIT_STATUS=0",
        "TOLVERN_DURATION_SEC=2.500", "TOLVERN_PAUSED_SEC=0.000"}},
      {RunOutcome::Failed, 3, 0, 1060.0, 12.25, LogEvent::kJobCompletedBadly,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=failed", "TOLVERN_EXIT_STATUS=3",
        "TOLVERN_DURATION_SEC=60.000", "TOLVERN_PAUSED_SEC=12.250"}},
      {RunOutcome::Killed, -1, 9, 1000.001, 0, LogEvent::kJobCompletedBadly,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=killed", "TOLVERN_SIGNAL=9",
        "TOLVERN_DURATION_SEC=0.001", "TOLVERN_PAUSED_SEC=0.000"}},
      {RunOutcome::NotStarted, 127, 0, 1000.0, 0, LogEvent::kJobCompletedBadly,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=not-started", "TOLVERN_EXIT_STATUS=127",
        "TOLVERN_DURATION_SEC=0.000", "TOLVERN_PAUSED_SEC=0.000"}},
      {RunOutcome::Stopped, -1, 15, 1003.0, 1.0, LogEvent::kJobCompletedBadly,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=stopped", "TOLVERN_SIGNAL=15",
        "TOLVERN_DURATION_SEC=3.000", "TOLVERN_PAUSED_SEC=1.000"}},
      // The clock set back during the run: no negative duration.
      {RunOutcome::Succeeded, 0, 0, 900.0, 0, LogEvent::kJobCompleted,
       {"TOLVERN_RUN=00ab00cd00ef0012", "TOLVERN_RESULT=succeeded", "TOLVERN_EXIT_STATUS=0",
        "TOLVERN_DURATION_SEC=0.000", "TOLVERN_PAUSED_SEC=0.000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(runOutcomeName(c.result));
    RunEnd end{.runID = start.runID,
               .endDate = c.endDate,
               .result = c.result,
               .exitStatus = c.exitStatus,
               .signal = c.signal,
               .pausedSeconds = c.paused};
    // Has to stay alive while `log` is read, as the fields in `log` point into it.
    RunEndFields fields(start, end);
    LogFields log = fields.logFields(*job);
    EXPECT_EQ(log.event, c.event);
    EXPECT_EQ(log.jobId, "ID-1");
    EXPECT_EQ(log.jobName, "Daily");
    EXPECT_THAT(fieldsOf(log), ElementsAreArray(c.fields));
  }
}

// The start's run id is left at its default, and the first field expected is then the result. The
// end's result, signal and pause are defaults as well: succeeded, none and zero.
TEST(RunEndFieldsTest, ARunTheJournalDidNotRecordHasNoRunId) {
  std::unique_ptr<ComOrvaneScheduledJob> job =
      ComOrvaneScheduledJob::initFromDictionary(Dictionary{{"id", "ID-1"}});
  RunStart start;
  start.startDate = 10;
  RunEnd end{.endDate = 11, .exitStatus = 0};
  RunEndFields fields(start, end);
  // The temporary LogFields may go after this statement; `fields` and `job`, which hold the texts,
  // live on.
  EXPECT_THAT(fieldsOf(fields.logFields(*job)),
              ElementsAreArray({"TOLVERN_RESULT=succeeded", "TOLVERN_EXIT_STATUS=0",
                                "TOLVERN_DURATION_SEC=1.000", "TOLVERN_PAUSED_SEC=0.000"}));
}

}  // namespace
}  // namespace tolvern
