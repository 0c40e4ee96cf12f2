// The deadline, time limit and retry keys of the job record, and the
// deadline in the job's gate.
#include "jobs/job_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "platform/clock.h"
#include "platform/scoped_time_zone.h"
#include "testsupport/captured_log.h"

namespace tolvern {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::ScopedTimeZone;

// Noon keeps the dates away from midnight and from the small hours at which clocks change. A date
// that cannot be formed falls back to CalendarDate(), the value the deadline table uses for a job
// that never ran.
CalendarDate localNoon(int year, int month, int day) {
  return CalendarDate::fromLocalTime(year, month, day, 12).value_or(CalendarDate());
}

// Both rules of the gate are on here, waiting for 300 idle seconds and holding back on battery,
// and there is no last start. A test only sets what it needs to differ.
Dictionary intervalJob(int days) {
  return Dictionary{{"pathToScript", "/bin/true"}, {"Schedule Type", "Interval"},
                    {"Schedule Info", Array{days}}, {"enabled", true},
                    {"waitForIdle", true},          {"idleTime", 300},
                    {"runOnBattery", false},        {"id", "J"}};
}

std::unique_ptr<ComOrvaneScheduledJob> jobFrom(const Dictionary& d) {
  return ComOrvaneScheduledJob::initFromDictionary(d);
}

// ---- The dictionary form ----

TEST(JobLimitKeys, AJobWithoutThemKeepsItsFormAndGetsNone) {
  const Dictionary stored = intervalJob(1);
  auto job = jobFrom(stored);
  const Dictionary form = job->dictionaryRep();
  for (const char* key : {kDeadlineDaysKey, kTimeLimitKey, kRetryCountKey, kRetryDelayKey})
    EXPECT_FALSE(form.contains(key)) << key;
  // Compares the four raw optionals, so a default such as the delay of 60 seconds written into the
  // job would show here, although the getters would hide it.
  EXPECT_EQ(job->limits(), JobLimits{});
  EXPECT_FALSE(job->limits().deadline());
  EXPECT_FALSE(job->limits().timeLimitSeconds());
  EXPECT_EQ(job->limits().retries(), 0);
}

TEST(JobLimitKeys, IntegersAreReadAndWrittenBackAsStored) {
  Dictionary stored = intervalJob(1);
  stored.set(kDeadlineDaysKey, 7);
  stored.set(kTimeLimitKey, 3600);
  stored.set(kRetryCountKey, 3);
  // A stored 0 must stay apart from an absent key: it gives a delay of 0, where an absent one
  // gives 60.
  stored.set(kRetryDelayKey, 0);
  auto job = jobFrom(stored);
  EXPECT_EQ(job->limits().deadline(), 7);
  EXPECT_EQ(job->limits().timeLimitSeconds(), 3600);
  EXPECT_EQ(job->limits().retries(), 3);
  EXPECT_EQ(job->limits().retryDelaySeconds(), 0);
  const Dictionary form = job->dictionaryRep();
  for (const char* key : {kDeadlineDaysKey, kTimeLimitKey, kRetryCountKey, kRetryDelayKey})
    EXPECT_EQ(*form.find(key), *stored.find(key)) << key;
}

// What is not an integer is no setting, and goes back to the store as it
// came, as every value the record cannot interpret does.
TEST(JobLimitKeys, OtherValuesCountAsUnsetAndAreKeptAsStored) {
  // A text, a fraction, a boolean and an array are no integers, even where a 7 could be taken from
  // them. The unsigned 2^63 is one more than the largest int64_t, so it cannot be held as a
  // setting either.
  const Value odd[] = {Value("7"), Value(7.5), Value(true), Value::unsignedInteger(1ull << 63),
                       Value(Array{Value(7)})};
  for (const Value& value : odd) {
    Dictionary stored = intervalJob(1);
    stored.set(kDeadlineDaysKey, value);
    stored.set(kTimeLimitKey, value);
    // The capture has to stand before the job is built, or a message logged while the dictionary
    // is read would be missed.
    CapturedLog log;
    auto job = jobFrom(stored);
    EXPECT_FALSE(job->limits().deadline());
    EXPECT_FALSE(job->limits().timeLimitSeconds());
    EXPECT_EQ(*job->dictionaryRep().find(kDeadlineDaysKey), value);
    EXPECT_EQ(*job->dictionaryRep().find(kTimeLimitKey), value);
    EXPECT_THAT(log.lines, Contains(HasSubstr("\"deadlineDays\" of a scheduled job: expected an integer")));
  }
}

// The initializers follow the field order of JobLimits: deadline, time limit, retry count, retry
// delay. The rows of zeros and negatives show the difference between the fields: the first two
// become none, the last two 0.
TEST(JobLimitKeys, ValuesOutsideTheirRangeTakeItsNearestEnd) {
  struct Case {
    JobLimits stored;
    std::optional<int64_t> deadline, timeLimit;
    int64_t retries, delay;
  };
  // In the last row each value is above its maximum: 2^30 days becomes 3650, 1000 retries become
  // 100, and 2^40 seconds becomes 366 days for the time limit and one day for the delay. The shift
  // by 40 needs int64_t{1}, as it would overflow an int.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, 0, kDefaultRetryDelaySeconds},
      {{0, 0, 0, 0}, std::nullopt, std::nullopt, 0, 0},
      {{-5, -1, -2, -3}, std::nullopt, std::nullopt, 0, 0},
      {{1, 1, 1, 1}, 1, 1, 1, 1},
      {{1 << 30, int64_t{1} << 40, 1000, int64_t{1} << 40}, kMaxDeadlineDays,
       kMaxTimeLimitSeconds, kMaxRetryCount, kMaxRetryDelaySeconds},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stored.deadline(), c.deadline);
    EXPECT_EQ(c.stored.timeLimitSeconds(), c.timeLimit);
    EXPECT_EQ(c.stored.retries(), c.retries);
    EXPECT_EQ(c.stored.retryDelaySeconds(), c.delay);
  }
}

// ---- The deadline ----

// Now is Friday 2024-03-15 at noon, in zones with and without a change of
// time in the days before.
TEST(Deadline, PastOnceDueForThatManyDays) {
  struct Case {
    const char* name;
    const char* type;
    Array info;
    CalendarDate lastStart;
    int64_t deadlineDays;
    bool past;
  };
  // Los Angeles went to summer time on 10 March 2024, Berlin not before the 31st. From midnight on
  // the 8th to noon on the 15th is therefore 179 hours in one zone and 180 in the other, and both
  // must count as seven days.
  for (const char* zoneName : {"Europe/Berlin", "America/Los_Angeles"}) {
    ScopedTimeZone zone(zoneName);
    // The zone must be set first, since localNoon gives the noon of the zone in force when it is
    // called.
    ScopedFakeClock clock(localNoon(2024, 3, 15).timeIntervalSinceReferenceDate());
    // The table is built anew for each zone because its dates are local times. Most schedules come
    // in pairs that fix the boundary: due for 4 days is past a deadline of 4 but not of 5.
    const Case cases[] = {
        // Every day, last run on the 10th: due since the 11th, four days.
        {"daily, due 4 days, deadline 4", "Interval", {1}, localNoon(2024, 3, 10), 4, true},
        {"daily, due 4 days, deadline 5", "Interval", {1}, localNoon(2024, 3, 10), 5, false},
        {"daily, ran at the last moment of the 10th", "Interval", {1},
         CalendarDate::fromLocalTime(2024, 3, 10, 23, 59, 59).value(), 4, true},
        {"daily, ran today", "Interval", {1}, localNoon(2024, 3, 15), 1, false},
        // Every 7 days from the 1st: due since the 8th, seven days.
        {"weekly interval, due 7 days", "Interval", {7}, localNoon(2024, 3, 1), 7, true},
        {"weekly interval, due 7 days, deadline 8", "Interval", {7}, localNoon(2024, 3, 1), 8, false},
        // Mondays: last run Monday the 4th, due since Monday the 11th.
        {"Mondays, due 4 days", "Weekly", {1}, localNoon(2024, 3, 4), 4, true},
        {"Mondays, due 4 days, deadline 5", "Weekly", {1}, localNoon(2024, 3, 4), 5, false},
        // On the 1st: last run February 1st, due since March 1st.
        {"monthly, due 14 days", "Monthly", {1}, localNoon(2024, 2, 1), 14, true},
        {"monthly, due 14 days, deadline 15", "Monthly", {1}, localNoon(2024, 2, 1), 15, false},
        {"never run", "Interval", {1}, CalendarDate(), kMaxDeadlineDays, true},
        {"a start in the future counts as never run", "Interval", {1},
         localNoon(2024, 3, 20), 30, true},
        {"after each wake: never by days", "Wake", {}, CalendarDate(), 1, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zoneName) + ": " + c.name);
      Dictionary d = intervalJob(1);
      d.set("Schedule Type", c.type);
      d.set("Schedule Info", c.info);
      // A job that never ran is given the default CalendarDate here instead of a missing key.
      d.set("lastRunStartDate", c.lastStart.asDate());
      d.set(kDeadlineDaysKey, c.deadlineDays);
      EXPECT_EQ(jobFrom(d)->isPastDeadline(), c.past);
      // The same job without the key must never be past a deadline, however long it has been due,
      // even if it never ran.
      d.erase(kDeadlineDaysKey);
      EXPECT_FALSE(jobFrom(d)->isPastDeadline()) << "without a deadline";
    }
  }
}

// This job never ran, so with a schedule and enabled it would be past its deadline of 1 day. Each
// check takes away just one of these two conditions, and the job is enabled again before the
// schedule type goes.
TEST(Deadline, OnlyAnEnabledJobWithASchedule) {
  Dictionary d = intervalJob(1);
  d.set(kDeadlineDaysKey, 1);
  d.set("enabled", false);
  EXPECT_FALSE(jobFrom(d)->isPastDeadline());
  d.set("enabled", true);
  d.erase("Schedule Type");
  EXPECT_FALSE(jobFrom(d)->isPastDeadline());
}

// Past its deadline a job no longer waits for idle; the battery rule stays.
TEST(Deadline, LiftsTheIdleRuleOnlyAndAsksNoProbeMoreWithoutOne) {
  struct Case {
    const char* name;
    std::optional<int64_t> deadlineDays;
    bool runOnBattery;
    int32_t power;
    HoldBack expected;
  };
  // The last run was 10 days ago on a daily schedule, so the job has been due for 9 days: past a
  // deadline of 3, not of 30. The user is active in every row, so None can only come from the
  // lifted idle rule.
  const Case cases[] = {
      {"no deadline, user active", std::nullopt, false, kPowerSourceMains, HoldBack::UserActive},
      {"not past it yet", 30, false, kPowerSourceMains, HoldBack::UserActive},
      {"past it, user active", 3, false, kPowerSourceMains, HoldBack::None},
      {"past it, on battery", 3, false, kPowerSourceBattery, HoldBack::OnBattery},
      {"past it, on battery, allowed to", 3, true, kPowerSourceBattery, HoldBack::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbes probes;
    // The probes are installed through a global pointer to this local object, so they must be
    // taken out again before the object ends with the loop pass. Only EXPECT checks stand in
    // between: a failing ASSERT would return early and leave the pointer dangling.
    setSystemProbesForTesting(&probes);
    // 10 seconds is less than the 300 the job waits for, so the user counts as active.
    probes.setIdleSeconds(10);
    probes.setPowerSourceState(c.power);
    Dictionary d = intervalJob(1);
    d.set("lastRunStartDate", CalendarDate::date().dateByAddingDays(-10).asDate());
    d.set("runOnBattery", c.runOnBattery);
    if (c.deadlineDays) d.set(kDeadlineDaysKey, *c.deadlineDays);
    auto job = jobFrom(d);
    EXPECT_EQ(job->holdBack(), c.expected);
    // By its schedule the job is due in every row, so isDue() has to follow the gate alone.
    EXPECT_EQ(job->isDue(), c.expected == HoldBack::None);
    setSystemProbesForTesting(nullptr);
  }
}

}  // namespace
}  // namespace tolvern
