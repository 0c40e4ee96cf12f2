/*
 * Follows notices from a finished run or a passed deadline through to the words a person reads.
 * Notices built by the sending functions are compared whole with the expected dictionary and then
 * given to noticeText(). Dictionaries written by hand cover unknown kinds, missing keys and
 * malformed run ids.
 */
#include "jobs/job_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvern {
namespace {

// A finished run with the same id at its start and end. A signal of 0 or an exitStatus of -1 means
// there is none, and a runID of 0 leaves the id out of the notice.
RunRecord ended(RunOutcome result, int exitStatus, int signal, uint64_t runID = 0x1234abcd5678ef90) {
  RunRecord run;
  run.start.runID = runID;
  run.end = RunEnd{.runID = runID, .result = result, .exitStatus = exitStatus, .signal = signal};
  return run;
}

TEST(JobNoticeTest, OnlyARunThatWentWrongOfItselfCallsForANotice) {
  // Stopped and Interrupted runs did not succeed, yet they call for no notice.
  struct Case {
    RunOutcome result;
    bool notice;
  } cases[] = {{RunOutcome::Succeeded, false}, {RunOutcome::Failed, true},
               {RunOutcome::Killed, true},     {RunOutcome::NotStarted, true},
               {RunOutcome::Stopped, false},   {RunOutcome::Interrupted, false}};
  for (const Case& c : cases) EXPECT_EQ(runEndCallsForNotice(c.result), c.notice) << runOutcomeName(c.result);
}

// What the runner sends is what the agent shows, for each way a run goes
// wrong.
TEST(JobNoticeTest, EachWayARunGoesWrongReadsInItsOwnWords) {
  struct Case {
    RunRecord run;
    // Spelled out rather than taken from the constants, so a changed key or word fails here.
    Dictionary sent;
    const char* summary;
    const char* body;
  } cases[] = {
      {ended(RunOutcome::Failed, 3, 0),
       Dictionary{{"kind", "run went wrong"}, {"jobID", "ID-1"}, {"jobName", "Backup"},
                  {"runID", "1234abcd5678ef90"}, {"result", "failed"}, {"exitStatus", 3}},
       "Backup failed", "Its program ended with exit status 3."},
      {ended(RunOutcome::Killed, -1, 9),
       Dictionary{{"kind", "run went wrong"}, {"jobID", "ID-1"}, {"jobName", "Backup"},
                  {"runID", "1234abcd5678ef90"}, {"result", "killed"}, {"signal", 9}},
       "Backup was killed", "It was killed by SIGKILL."},
      {ended(RunOutcome::NotStarted, 127, 0, 0),
       Dictionary{{"kind", "run went wrong"}, {"jobID", "ID-1"}, {"jobName", "Backup"},
                  {"result", "not-started"}, {"exitStatus", 127}},
       "Backup could not start", "Its program could not be started."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    Dictionary notice = runWentWrongNotice("ID-1", "Backup", c.run);
    // Whole dictionaries are compared, so a stray key fails too, such as an exitStatus of -1 in
    // the second case or a runID of zero in the last.
    EXPECT_EQ(notice, c.sent);
    std::optional<NoticeText> text = noticeText(notice);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->summary, c.summary);
    // Only the start is compared because a sentence about the log and the history follows.
    EXPECT_THAT(text->body, ::testing::StartsWith(c.body));
    EXPECT_EQ(text->jobID, "ID-1");
    EXPECT_EQ(text->runID.has_value(), c.run.start.runID != 0);
  }
}

TEST(JobNoticeTest, AJobPastItsDeadlineSaysHowLongItWasDue) {
  const Dictionary notice = pastDeadlineNotice("ID-1", "Backup", 7, 0x1234abcd5678ef90);
  EXPECT_EQ(notice, (Dictionary{{"kind", "past its deadline"}, {"jobID", "ID-1"},
                                {"jobName", "Backup"}, {"deadlineDays", 7},
                                {"runID", "1234abcd5678ef90"}}));
  std::optional<NoticeText> text = noticeText(notice);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->summary, "Backup runs past its deadline");
  EXPECT_EQ(text->body,
            "It has been due for 7 days or more, so it runs now without waiting for the computer "
            "to be idle.");
  EXPECT_EQ(text->runID, "1234abcd5678ef90");
  // One day takes the singular, and a run id of 0 leaves the notice without one.
  EXPECT_THAT(noticeText(pastDeadlineNotice("ID-1", "Backup", 1, 0))->body,
              ::testing::HasSubstr("due for 1 day or more"));
  EXPECT_FALSE(noticeText(pastDeadlineNotice("ID-1", "Backup", 1, 0))->runID);
  // A job that never ran was due since ever, not for its deadline's days.
  EXPECT_EQ(noticeText(pastDeadlineNotice("ID-1", "Backup", 7, 0, true))->body,
            "It has never run, so it runs now without waiting for the computer to be idle.");
}

TEST(JobNoticeTest, AKindNotKnownOrARunIdNotOfHexDigitsIsPassedOver) {
  EXPECT_FALSE(noticeText(Dictionary{{"kind", "disk full"}, {"jobID", "ID-1"}}));
  EXPECT_FALSE(noticeText(Dictionary{{"jobID", "ID-1"}}));
  EXPECT_FALSE(noticeText(Dictionary{{"kind", "run went wrong"}}));
  // Each id breaks the rule in its own way: the first has sixteen characters but would read as an
  // option when passed to a program, the second has capitals, the third is too short and the last
  // ends in g. Only the id is dropped; the rest of the notice is still shown.
  for (const char* id : {"--platform=xcb00", "1234ABCD5678EF90", "12", "1234abcd5678ef9g"}) {
    std::optional<NoticeText> text =
        noticeText(Dictionary{{"kind", "run went wrong"}, {"jobID", "ID-1"}, {"runID", id}});
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->runID) << id;
  }
  // Without a jobName the summary falls back to a general name.
  std::optional<NoticeText> nameless =
      noticeText(Dictionary{{"kind", "run went wrong"}, {"jobID", "ID-1"}, {"result", "failed"}});
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->summary, "A maintenance job failed");
}

}  // namespace
}  // namespace tolvern
