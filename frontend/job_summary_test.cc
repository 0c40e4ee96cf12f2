/*
 * Checks the job summaries a front-end shows against small hand-made job dictionaries. jobRunOn
 * builds the dictionaries, wednesdayNoon gives the fixed moment they are judged at, and
 * summarizeJob or describeSchedule turns them into the values compared. Most cases sit in tables
 * that pair an input with the expected words or flags, so a new case is usually one more row. The
 * tests that compare calendar days, or a last run, pin the time zone to UTC before they make a
 * date.
 */
#include "frontend/job_summary.h"

#include <gtest/gtest.h>

#include "platform/scoped_time_zone.h"

namespace tolvern::frontend {
namespace {

// Weekdays count from 0 for Sunday, so {0, 3, 5} reads as Sunday, Wednesday and Friday. The rows
// also cover the singular and plural forms ("on day 15", "on days 1 and 15") and a job with no
// schedule type at all.
TEST(JobSummaryTest, SchedulesInWords) {
  struct Case {
    std::optional<std::string> type;
    Array info;
    std::string words;
  } cases[] = {
      {"Interval", {Value(1)}, "every day"},
      {"Interval", {Value(3)}, "every 3 days"},
      {"Weekly", {Value(1)}, "every Monday"},
      {"Weekly", {Value(0), Value(3), Value(5)}, "every Sunday, Wednesday and Friday"},
      {"Monthly", {Value(15)}, "on day 15 of every month"},
      {"Monthly", {Value(1), Value(15)}, "on days 1 and 15 of every month"},
      {"Wake", {}, "after each wake"},
      {std::nullopt, {}, "no schedule"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeSchedule(c.type, &c.info), c.words);
}

// Wednesday 2024-03-13 12:00 local time.
CalendarDate wednesdayNoon() { return *CalendarDate::fromLocalTime(2024, 3, 13, 12); }

// A job that never ran still carries both run dates, set to a default CalendarDate, rather than
// lacking the keys. The argument with an apostrophe is there for the quoting test.
Dictionary jobRunOn(const std::string& type, Array info, std::optional<CalendarDate> lastRun) {
  Dictionary d{{"name", "J"}, {"id", "ID"}, {"pathToScript", "/bin/echo"},
               {"arguments", Array{Value("it's"), Value("plain")}},
               {"Schedule Type", type}, {"Schedule Info", std::move(info)}, {"enabled", true}};
  CalendarDate run = lastRun.value_or(CalendarDate());
  d.set("lastRunStartDate", run.asDate());
  d.set("lastRunEndDate", run.asDate());
  return d;
}

// Expected days count from Wednesday 13 March 2024. Every 3 days after a run on the 12th gives the
// 15th. A Monday job last run on the 4th missed Monday the 11th and is due now, while one run on
// the 11th waits for the 18th. A run on 1 March leaves the 31st of the same month as the next due
// day.
TEST(JobSummaryTest, NextDueDayFollowsTheScheduleFromTheLastRun) {
  ::tolvern::testing::ScopedTimeZone zone("UTC");
  // Made after the zone is set, because the date is built from local time.
  const CalendarDate now = wednesdayNoon();
  struct Case {
    const char* what;
    Dictionary job;
    std::string nextDue;
  } cases[] = {
      {"never run", jobRunOn("Interval", {Value(1)}, std::nullopt), "now"},
      {"daily, ran today", jobRunOn("Interval", {Value(1)}, now), "2024-03-14"},
      {"every 3 days, ran yesterday",
       jobRunOn("Interval", {Value(3)}, now.dateByAddingDays(-1)), "2024-03-15"},
      {"Mondays, ran Monday", jobRunOn("Weekly", {Value(1)}, now.dateByAddingDays(-2)),
       "2024-03-18"},
      {"Mondays, ran last week", jobRunOn("Weekly", {Value(1)}, now.dateByAddingDays(-9)), "now"},
      {"on the 31st, ran on the 1st", jobRunOn("Monthly", {Value(31)}, now.dateByAddingDays(-12)),
       "2024-03-31"},
      {"after wakes", jobRunOn("Wake", {}, now), "after the next wake"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.what);
    JobSummary s = summarizeJob(Value(c.job), now);
    EXPECT_EQ(s.nextDue, c.nextDue);
    // dueNow has to agree with the text: true for "now" and false for a later day or a wake.
    EXPECT_EQ(s.dueNow, c.nextDue == "now");
  }
  // This job never ran and would be due now if enabled, so the result shows that being disabled
  // takes precedence over the schedule.
  Dictionary disabled = jobRunOn("Interval", {Value(1)}, std::nullopt);
  disabled.set("enabled", false);
  EXPECT_EQ(summarizeJob(Value(disabled), now).nextDue, "never (disabled)");
}

// The conditions as the runner's gate reads them: after a wake a job runs
// at once, whatever its idle setting says.
TEST(JobSummaryTest, ConditionsAreTheOnesTheRunnerApplies) {
  // The Wake row with a stored true is the telling one: the job does not wait, yet
  // waitForIdleSetting still reports true. The other rows have both values equal.
  struct Case {
    const char* type;
    bool waitForIdle;
    bool expectedWait;
  } cases[] = {{"Interval", true, true}, {"Weekly", true, true}, {"Interval", false, false},
               {"Wake", true, false},    {"Wake", false, false}};
  for (const Case& c : cases) {
    Dictionary job = jobRunOn(c.type, {Value(1)}, std::nullopt);
    job.set("waitForIdle", c.waitForIdle);
    job.set("runOnBattery", false);
    JobSummary s = summarizeJob(Value(job), wednesdayNoon());
    EXPECT_EQ(s.waitForIdle, c.expectedWait) << c.type;
    EXPECT_EQ(s.waitForIdleSetting, c.waitForIdle) << c.type;
    EXPECT_FALSE(s.runOnBattery) << c.type;
  }
}

TEST(JobSummaryTest, ShowsTheCommandQuotedAndTheStoredId) {
  ::tolvern::testing::ScopedTimeZone zone("UTC");
  JobSummary s = summarizeJob(Value(jobRunOn("Interval", {Value(1)}, std::nullopt)), wednesdayNoon());
  // The apostrophe closes the quoted part, is written as \' and opens a new one, so it's becomes
  // 'it'\''s'. Words without special characters stay unquoted.
  EXPECT_EQ(s.command, "/bin/echo 'it'\\''s' plain");
  EXPECT_EQ(s.id, "ID");
  // The default date stored by jobRunOn must be read as no run, not shown as a date.
  EXPECT_FALSE(s.lastRun);
  EXPECT_EQ(s.schedule, "every day");
}

}  // namespace
}  // namespace tolvern::frontend
