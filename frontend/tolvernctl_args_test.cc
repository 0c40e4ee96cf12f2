/*
 * Checks the two passes of the command line as they work together, parsing words and then turning
 * them into a JobChanges, along with the readers of dates and yes/no words. The helper parsed does
 * the first pass with the real option list, so the tests of job options start from words as typed.
 * Day ranges and refusals stand in tables, and each refusal there is compared with the whole
 * message, so a change of wording in the parser needs the same change here.
 */
#include "frontend/tolvernctl_args.h"

#include <gtest/gtest.h>

#include "platform/scoped_time_zone.h"

namespace tolvern::frontend {
namespace {

// Expects the words to parse. EXPECT_TRUE does not leave the function, so after a failure the
// caller still goes on with what was read so far.
CommandArguments parsed(const std::vector<std::string>& words) {
  CommandArguments a;
  std::string error;
  EXPECT_TRUE(parseCommandArguments(words, jobOptionSpecs(), &a, &error)) << error;
  return a;
}

TEST(TolvernctlArgsTest, ReadsOperandsOptionsAndHelp) {
  // Covers both ways of giving a value, and the "--" that makes "--x" an operand although no such
  // option exists.
  CommandArguments a = parsed({"Daily", "--name=New name", "--arg", "-v", "--no-args", "--", "--x"});
  EXPECT_EQ(a.operands, (std::vector<std::string>{"Daily", "--x"}));
  EXPECT_EQ(a.last("--name"), "New name");
  EXPECT_EQ(a.last("--arg"), "-v");  // an option's value may start with a dash
  EXPECT_TRUE(a.has("--no-args"));
  EXPECT_TRUE(parsed({"-h"}).help);

  CommandArguments b;
  std::string error;
  EXPECT_FALSE(parseCommandArguments({"--colour", "x"}, jobOptionSpecs(), &b, &error));
  EXPECT_EQ(error, "unknown option --colour (see --help)");
  EXPECT_FALSE(parseCommandArguments({"--name"}, jobOptionSpecs(), &b, &error));
  EXPECT_EQ(error, "--name needs a value");
  // Refused for the value, not the option: --no-log is in the list but is a flag. Its own refusal
  // comes later, in jobChangesFromOptions.
  EXPECT_FALSE(parseCommandArguments({"--no-log=x"}, jobOptionSpecs(), &b, &error));
}

TEST(TolvernctlArgsTest, TurnsJobOptionsIntoChanges) {
  JobChanges c;
  std::string error;
  // The job is an interval one before the change, so the days can read as weekdays only if the new
  // kind is applied first.
  ASSERT_TRUE(jobChangesFromOptions(
      parsed({"--schedule", "weekly", "--days", "mon, thu,6", "--arg", "a", "--arg", "b",
              "--wait-idle", "no", "--idle-seconds", "60", "--battery", "yes", "--enabled", "off",
              "--config", "lang=en=GB", "--unset-config", "old", "--log", "/var/log/j.log"}),
      std::string("Interval"), &c, &error))
      << error;
  EXPECT_EQ(c.scheduleType, "Weekly");
  EXPECT_EQ(c.scheduleInfo, (std::vector<int64_t>{1, 4, 6}));
  EXPECT_EQ(c.arguments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.waitForIdle, false);
  EXPECT_EQ(c.idleTime, 60);
  EXPECT_EQ(c.runOnBattery, true);
  EXPECT_EQ(c.enabled, false);
  EXPECT_EQ(c.logFile, "/var/log/j.log");
  // Stops here on a wrong count, because the next lines index the list.
  ASSERT_EQ(c.configValues.size(), 2u);
  EXPECT_EQ(c.configValues[0].second, Value("en=GB"));
  // An empty optional, not an empty Value, asks for the key's removal.
  EXPECT_FALSE(c.configValues[1].second);

  // --days alone reads by the job's current kind.
  JobChanges monthly;
  ASSERT_TRUE(jobChangesFromOptions(parsed({"--days", "1,15"}), std::string("Monthly"), &monthly, &error));
  EXPECT_EQ(monthly.scheduleInfo, (std::vector<int64_t>{1, 15}));
  // Reading days by the current kind must not itself count as setting the kind.
  EXPECT_FALSE(monthly.scheduleType);
  // Back to an interval without --days: every day.
  JobChanges interval;
  ASSERT_TRUE(jobChangesFromOptions(parsed({"--schedule", "interval"}), std::string("Weekly"), &interval, &error));
  EXPECT_EQ(interval.scheduleInfo, (std::vector<int64_t>{1}));
}

// Days are listed one by one or as ranges; each day counts once, in the
// week's or the month's order.
TEST(TolvernctlArgsTest, ReadsDayRanges) {
  struct Case {
    const char* type;
    const char* days;
    std::vector<int64_t> expected;
  } cases[] = {
      {"Weekly", "1-5", {1, 2, 3, 4, 5}},
      {"Weekly", "mon-fri", {1, 2, 3, 4, 5}},
      {"Weekly", "Monday-Wed,sat", {1, 2, 3, 6}},
      {"Weekly", "fri-mon", {0, 1, 5, 6}},  // round the week's end
      {"Weekly", "sun-sat", {0, 1, 2, 3, 4, 5, 6}},
      {"Weekly", "tue-tue,2", {2}},
      {"Weekly", "thu,mon", {1, 4}},
      {"Monthly", "1-3,10-12", {1, 2, 3, 10, 11, 12}},
      {"Monthly", "28-31", {28, 29, 30, 31}},
      {"Monthly", "5,1-5", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    JobChanges changes;
    std::string error;
    // No --schedule is given, so the kind comes from the case alone.
    ASSERT_TRUE(jobChangesFromOptions(parsed({"--days", c.days}), std::string(c.type), &changes, &error))
        << c.days << ": " << error;
    EXPECT_EQ(changes.scheduleInfo, c.expected) << c.days;
  }
}

TEST(TolvernctlArgsTest, RefusesWhatItCannotReadNamingTheOption) {
  // The words here must pass parseCommandArguments and fail only in jobChangesFromOptions, since
  // parsed expects success.
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--schedule", "hourly"}, "--schedule: \"hourly\" is not one of interval, weekly, monthly, wake"},
      {{"--schedule", "weekly"}, "--schedule weekly needs --days (an empty schedule never runs)"},
      {{"--schedule", "monthly"}, "--schedule monthly needs --days (an empty schedule never runs)"},
      {{"--schedule", "weekly", "--days", "funday"}, "--days: \"funday\" is not a weekday (0 to 6, or sun to sat)"},
      {{"--schedule", "monthly", "--days", "first"}, "--days: \"first\" is not a day of the month (1 to 31)"},
      {{"--days", "2,3"}, "--days: an interval schedule takes one number of days (1 or more)"},
      {{"--days", "2-3"}, "--days: an interval schedule takes one number of days (1 or more)"},
      {{"--schedule", "weekly", "--days", "mon-fun"},
       "--days: \"fun\" in \"mon-fun\" is not a weekday (0 to 6, or sun to sat)"},
      {{"--schedule", "monthly", "--days", "15-1"},
       "--days: \"15-1\" runs backwards (write the first day first, as in 1-15)"},
      {{"--schedule", "monthly", "--days", "1-x"},
       "--days: \"x\" in \"1-x\" is not a day of the month (1 to 31)"},
      {{"--schedule", "wake", "--days", "1"}, "--days: a wake schedule has no days"},
      {{"--wait-idle", "maybe"}, "--wait-idle: \"maybe\" is not yes or no"},
      {{"--idle-seconds", "-1"}, "--idle-seconds: \"-1\" is not a whole number from 0 to 2147483647"},
      {{"--idle-seconds", "5s"}, "--idle-seconds: \"5s\" is not a whole number from 0 to 2147483647"},
      {{"--config", "=x"}, "--config: \"=x\" is not KEY=VALUE"},
      {{"--log", ""}, "--log: give a path (the tool starts no job without a log file)"},
      {{"--no-log"}, "--no-log: a job needs a log file: the tool starts no job without one"},
  };
  for (const Case& c : cases) {
    JobChanges changes;
    std::string error;
    // The current kind is an interval, which is why "2,3" is refused as such and why "--schedule
    // weekly" counts as a change that needs --days.
    EXPECT_FALSE(jobChangesFromOptions(parsed(c.words), std::string("Interval"), &changes, &error))
        << c.words.front();
    EXPECT_EQ(error, c.error);
  }
}

TEST(TolvernctlArgsTest, ReadsDates) {
  ::tolvern::testing::ScopedTimeZone zone("UTC");
  // The fixed zone makes the offset in these texts +0000 wherever the test runs.
  EXPECT_EQ(parseLocalDate("2024-01-02")->description(), "2024-01-02 00:00:00 +0000");
  EXPECT_EQ(parseLocalDate("2024-01-02 03:04")->description(), "2024-01-02 03:04:00 +0000");
  EXPECT_EQ(parseLocalDate("2024-01-02T03:04:05")->description(), "2024-01-02 03:04:05 +0000");
  EXPECT_EQ(parseLocalDate("today")->hourOfDay(), 0);
  // One for each way to fail: a month out of range, a word that only begins with a known one,
  // another date format, an hour without minutes.
  for (const char* bad : {"2024-13-01", "yesterdays", "02.01.2024", "2024-01-02 3"})
    EXPECT_FALSE(parseLocalDate(bad)) << bad;
  EXPECT_EQ(parseYesNo("ON"), true);
  EXPECT_EQ(parseYesNo("0"), false);
  EXPECT_FALSE(parseYesNo("maybe"));
}

}  // namespace
}  // namespace tolvern::frontend
