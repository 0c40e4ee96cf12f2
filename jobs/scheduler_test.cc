/*
 * Checks the schedules against tables of local dates, repeated in several time zones so that day
 * arithmetic is exercised across daylight-saving changes. A typical case sets the zone, turns
 * local fields into instants, freezes the clock where the code under test reads the present,
 * builds a schedule through the factory and compares day and time texts. That order matters,
 * because the conversion depends on the zone in force. The Wake tests instead drive a notification
 * center by hand and count the posts that come back.
 */
#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/scoped_time_zone.h"

namespace tolvern {
namespace {

using testing::ScopedTimeZone;

// Every calendar case runs in each of these: two with an hour's change of
// daylight-saving time, one with a half-hour change. The cases are dated so
// that many of them span a change in one zone or another.
const char* const kZones[] = {"America/Los_Angeles", "Europe/Berlin", "Australia/Lord_Howe"};

// Fields left out of a table row take the defaults, so a bare date means noon, well away from
// midnight and from the hours when clocks change.
struct Local {
  int year, month, day, hour = 12, minute = 0, second = 0;
};

// Reads the fields in the zone in force at the call, so a ScopedTimeZone must already exist. A
// local time that cannot be converted is recorded as a failure, and the default date lets the test
// go on.
CalendarDate at(const Local& t) {
  std::optional<CalendarDate> date =
      CalendarDate::fromLocalTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  EXPECT_TRUE(date.has_value());
  return date.value_or(CalendarDate());
}

// Dates are compared as text so that a failure prints a readable local day.
std::string dayText(const CalendarDate& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", static_cast<long long>(d.yearOfCommonEra()),
                d.monthOfYear(), d.dayOfMonth());
  return text;
}

std::string timeText(const CalendarDate& d) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", d.hourOfDay(), d.minuteOfHour(),
                d.secondOfMinute());
  return text;
}

Array days(std::initializer_list<int> values) {
  Array array;
  for (int v : values) array.emplace_back(v);
  return array;
}

// `value` dies when this returns, so the tests rely on the schedule having copied its array. An
// empty optional becomes a null pointer, while an empty Array is passed on as an array with no
// elements.
std::unique_ptr<ComOrvaneScheduler> make(const char* type, const std::optional<Array>& data) {
  const std::string name = type;
  const std::optional<Value> value = data ? std::optional<Value>(Value(*data)) : std::nullopt;
  return ComOrvaneScheduler::schedulerFromString(&name, value ? &*value : nullptr);
}

// ---- Weekly and Monthly: the last scheduled date and the base due rule ----

struct ScheduledDayCase {
  const char* type;
  Array data;
  Local now;
  const char* lastScheduledDay;  // local date of lastScheduledDateBefore(now)
};

// Holds local fields rather than instants, so one table serves each zone; it is built on first use
// and then shared.
const std::vector<ScheduledDayCase>& scheduledDayCases() {
  static const std::vector<ScheduledDayCase> cases = {
      // Weekdays: 0 Sunday .. 6 Saturday.
      {"Weekly", days({1}), {2024, 3, 13}, "2024-03-11"},        // Wednesday -> Monday
      {"Weekly", days({1}), {2024, 3, 17}, "2024-03-11"},        // Sunday -> Monday before
      {"Weekly", days({1}), {2024, 3, 11}, "2024-03-11"},        // Monday -> itself
      {"Weekly", days({1, 4}), {2024, 3, 16}, "2024-03-14"},     // Saturday -> Thursday
      {"Weekly", days({4, 1}), {2024, 3, 16}, "2024-03-14"},     // order of data irrelevant
      {"Weekly", days({0}), {2024, 3, 11}, "2024-03-10"},        // LA spring forward day
      {"Weekly", days({6}), {2024, 3, 10, 23, 30}, "2024-03-09"},
      {"Weekly", days({2}), {2024, 4, 1}, "2024-03-26"},         // across Berlin's change
      {"Weekly", days({1}), {2024, 4, 7, 23, 0}, "2024-04-01"},  // across Lord Howe's
      {"Weekly", days({5}), {2024, 10, 7, 0, 0}, "2024-10-04"},  // across Lord Howe's
      {"Weekly", days({3}), {2024, 10, 28, 0, 59}, "2024-10-23"},// across Berlin's autumn
      {"Weekly", days({0, 6}), {2024, 11, 4, 1, 30}, "2024-11-03"},
      {"Weekly", days({9}), {2024, 3, 13}, "2024-03-12"},        // 3 - 9 + 7 = 1 day back
      {"Weekly", days({-1}), {2024, 3, 13}, "2024-03-09"},       // 3 - (-1) = 4 days back
      {"Weekly", days({0}), {2023, 12, 31, 0, 0, 1}, "2023-12-31"},
      {"Weekly", days({5}), {2024, 1, 2}, "2023-12-29"},         // across the year end
      // Days of the month, common year 2023, leap year 2024.
      {"Monthly", days({15}), {2023, 3, 20}, "2023-03-15"},
      {"Monthly", days({15}), {2023, 3, 10}, "2023-02-15"},
      {"Monthly", days({15}), {2024, 3, 10}, "2024-02-15"},
      {"Monthly", days({15}), {2024, 4, 10}, "2024-03-15"},      // across Berlin's change
      {"Monthly", days({31}), {2023, 5, 5}, "2023-05-01"},       // April has 30 days
      {"Monthly", days({31}), {2023, 8, 15}, "2023-07-31"},
      {"Monthly", days({31}), {2023, 3, 31}, "2023-03-31"},
      {"Monthly", days({31}), {2024, 3, 3}, "2024-03-01"},       // 31 > 29
      {"Monthly", days({31}), {2023, 3, 3}, "2023-03-01"},
      {"Monthly", days({31}), {2024, 11, 10}, "2024-10-31"},     // across LA's autumn
      {"Monthly", days({31}), {2024, 1, 5}, "2023-12-31"},       // across the year end
      {"Monthly", days({30}), {2023, 3, 1}, "2023-03-01"},       // 30 > 28: the first
      {"Monthly", days({30}), {2023, 3, 30}, "2023-03-30"},
      {"Monthly", days({30}), {2023, 3, 31}, "2023-03-01"},      // although 30 March exists
      {"Monthly", days({30}), {2024, 3, 31}, "2024-03-01"},      // 30 > 29
      {"Monthly", days({30}), {2024, 4, 29}, "2024-03-30"},
      {"Monthly", days({29}), {2023, 3, 10}, "2023-03-01"},      // 29 > 28
      {"Monthly", days({29}), {2024, 3, 10}, "2024-02-29"},      // leap day
      {"Monthly", days({29}), {2100, 3, 10}, "2100-03-01"},      // 2100 is not a leap year
      {"Monthly", days({29}), {2000, 3, 10}, "2000-02-29"},      // 2000 is
      {"Monthly", days({1, 15}), {2023, 3, 10}, "2023-03-01"},   // 9 back, not 23
      {"Monthly", days({15, 1}), {2024, 3, 20}, "2024-03-15"},
      {"Monthly", days({1, 15}), {2024, 2, 29}, "2024-02-15"},
      {"Monthly", days({1, 15}), {2024, 1, 14}, "2024-01-01"},
      {"Monthly", days({1}), {2024, 3, 20}, "2024-03-01"},       // across LA's change
      {"Monthly", days({1}), {2024, 4, 10}, "2024-04-01"},       // across Lord Howe's
      {"Monthly", days({1}), {2024, 10, 10, 2, 15}, "2024-10-01"},
      {"Monthly", days({0}), {2024, 3, 10}, "2024-02-29"},       // 10 - 0 = 10 back
  };
  return cases;
}

TEST(SchedulerCalendarTest, LastScheduledDateAndDueRuleInEveryZone) {
  for (const char* zoneName : kZones) {
    // Must come before the calls of at() below, which would otherwise convert in another zone.
    ScopedTimeZone zone(zoneName);
    for (const ScheduledDayCase& c : scheduledDayCases()) {
      const CalendarDate now = at(c.now);
      // isTimeToRun reads the clock while lastScheduledDateBefore takes its date as an argument;
      // freezing the clock at `now` makes both speak of the same day.
      ScopedFakeClock clock(now.timeIntervalSinceReferenceDate());
      auto schedule = make(c.type, c.data);
      ASSERT_NE(schedule, nullptr);
      SCOPED_TRACE(std::string(zoneName) + " " + c.type + " now " + dayText(now) + " " +
                   timeText(now));

      const std::optional<CalendarDate> scheduled = schedule->lastScheduledDateBefore(now);
      ASSERT_TRUE(scheduled.has_value());
      EXPECT_EQ(dayText(*scheduled), c.lastScheduledDay);
      // Going back by calendar days has to keep the time of day. Stepping by 24-hour blocks would
      // shift it by an hour, or half an hour on Lord Howe, where a change lies in between.
      EXPECT_EQ(timeText(*scheduled), timeText(now));

      // Due exactly when the last run lies before the scheduled day; never on
      // the day of the last run.
      const CalendarDate dayBefore = scheduled->dateByAddingDays(-1);
      // Built from local fields, not by subtracting seconds. Together with the next value it
      // brackets midnight: for a scheduled 11 March these are 23:59:59 on the 10th and 00:00:00 on
      // the 11th.
      const CalendarDate lastMomentBefore(
          at({static_cast<int>(dayBefore.yearOfCommonEra()), dayBefore.monthOfYear(),
              dayBefore.dayOfMonth(), 23, 59, 59}));
      const CalendarDate firstMomentOf(
          at({static_cast<int>(scheduled->yearOfCommonEra()), scheduled->monthOfYear(),
              scheduled->dayOfMonth(), 0, 0, 0}));
      EXPECT_TRUE(schedule->isTimeToRun(lastMomentBefore));
      // A run on the scheduled day itself satisfies it, whatever the hour, because the rule
      // compares day numbers with a strict "greater than".
      EXPECT_FALSE(schedule->isTimeToRun(firstMomentOf));
      // The last run is the present moment, so the check for a run today answers before any
      // scheduled date is looked up.
      EXPECT_FALSE(schedule->isTimeToRun(now));
    }
  }
}

// Weekly due decisions for given last runs.
TEST(SchedulerCalendarTest, WeeklyDueExamples) {
  struct Case {
    Array data;
    Local now;
    Local lastRun;
    bool due;
  };
  // Seen from Wednesday 13 March, {1} points to Monday the 11th, so a last run on the 7th is due
  // and one on the 11th or 12th is not. The row with 23:59:59 and 00:00:30 is due after 31
  // seconds, as midnight lies between.
  const std::vector<Case> cases = {
      {days({0}), {2024, 3, 10, 8}, {2024, 3, 9, 22}, true},    // Sunday after Saturday
      {days({0}), {2024, 3, 11, 8}, {2024, 3, 10, 22}, false},  // Monday after Sunday
      {days({1}), {2024, 3, 13}, {2024, 3, 7}, true},           // Thursday before
      {days({1}), {2024, 3, 13}, {2024, 3, 11, 0, 0, 0}, false},
      {days({1}), {2024, 3, 13}, {2024, 3, 12}, false},
      {days({1}), {2024, 3, 11, 0, 0, 30}, {2024, 3, 10, 23, 59, 59}, true},
      {days({1}), {2024, 3, 11, 23}, {2024, 3, 11, 0, 0, 30}, false},  // ran today
  };
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    for (const Case& c : cases) {
      ScopedFakeClock clock(at(c.now).timeIntervalSinceReferenceDate());
      auto schedule = make("Weekly", c.data);
      EXPECT_EQ(schedule->isTimeToRun(at(c.lastRun)), c.due)
          << zoneName << " now " << dayText(at(c.now));
    }
  }
}

TEST(SchedulerCalendarTest, WeeklyAndMonthlyWithoutDataAreNeverDue) {
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    const CalendarDate now = at({2024, 6, 1});
    ScopedFakeClock clock(now.timeIntervalSinceReferenceDate());
    for (const char* type : {"Weekly", "Monthly"}) {
      // Absent data and an empty array take different paths, one skipping the loop over elements
      // and the other running it zero times, and must end with the same far-past date.
      for (const std::optional<Array>& data : {std::optional<Array>(), std::optional(Array{})}) {
        auto schedule = make(type, data);
        const std::optional<CalendarDate> scheduled = schedule->lastScheduledDateBefore(now);
        // Unlike the base class, these kinds return a date even with no data; what makes them not
        // due is how early it is.
        ASSERT_TRUE(scheduled.has_value());
        // The schedule steps back 2147483647 days, so the result is more than two billion days
        // before `now`. The subtraction needs 64 bits on the way to a negative day number.
        EXPECT_LT(scheduled->dayOfCommonEra(), now.dayOfCommonEra() - 2000000000);
        EXPECT_FALSE(schedule->isTimeToRun(CalendarDate()));  // never run
        EXPECT_FALSE(schedule->isTimeToRun(at({1900, 1, 1})));
      }
    }
  }
}

// ---- Interval ----

TEST(SchedulerIntervalTest, DueByWholeLocalDays) {
  struct Case {
    // Optional, so that a row can tell absent data from an array with no elements.
    std::optional<Array> data;
    Local lastRun;
    Local now;
    bool due;
  };
  // The rows show that dates count, not hours: 23:59 to 00:01 is a difference of 1, while 00:01 to
  // 23:59 on the same date is 0. For N = 30, 1 February 2024 to 2 March is 28 + 2 = 30 days and is
  // due; 1 March is 29 and is not.
  const std::vector<Case> cases = {
      {days({1}), {2024, 3, 9, 23, 59}, {2024, 3, 10, 0, 1}, true},    // just after midnight
      {days({1}), {2024, 3, 10, 0, 1}, {2024, 3, 10, 23, 59}, false},  // same (short) day
      {days({1}), {2024, 3, 10, 0, 1}, {2024, 3, 11, 0, 0}, true},
      {days({1}), {2024, 11, 2, 23, 59}, {2024, 11, 3, 0, 1}, true},
      {days({1}), {2024, 11, 3, 0, 1}, {2024, 11, 3, 23, 59}, false},  // same (long) day
      {days({1}), {2024, 10, 5, 23, 59}, {2024, 10, 6, 0, 1}, true},
      {days({1}), {2024, 4, 6, 23, 59}, {2024, 4, 7, 0, 1}, true},
      {days({1}), {2023, 12, 31, 23, 59, 59}, {2024, 1, 1, 0, 0, 0}, true},
      {days({7}), {2024, 3, 4, 0, 0}, {2024, 3, 10, 23, 59}, false},   // day k + 6
      {days({7}), {2024, 3, 4, 23, 59}, {2024, 3, 11, 0, 0}, true},    // day k + 7
      {days({7}), {2024, 10, 25, 12}, {2024, 11, 1, 0, 0}, true},      // across Berlin's
      {days({30}), {2024, 2, 1}, {2024, 3, 2}, true},                  // leap February
      {days({30}), {2024, 2, 1}, {2024, 3, 1}, false},
      {days({0}), {2024, 3, 9, 23}, {2024, 3, 10, 0, 1}, true},
      {days({0}), {2024, 3, 10, 0, 1}, {2024, 3, 10, 23}, false},
      {days({-3}), {2024, 3, 9}, {2024, 3, 10}, true},
      {days({-3}), {2024, 3, 10}, {2024, 3, 10, 18}, false},
      {std::nullopt, {2024, 3, 9}, {2024, 3, 10}, true},  // absent counts as 0
      {Array{}, {2024, 3, 9}, {2024, 3, 10}, true},       // no element 0: as absent
      {Array{Value("2")}, {2024, 3, 9}, {2024, 3, 10}, false},
      {Array{Value(2.0)}, {2024, 3, 8}, {2024, 3, 10}, true},
  };
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    for (const Case& c : cases) {
      // Replaced for each row, since Interval measures from the last run to the clock's present
      // day.
      ScopedFakeClock clock(at(c.now).timeIntervalSinceReferenceDate());
      auto schedule = make("Interval", c.data);
      ASSERT_NE(schedule, nullptr);
      EXPECT_EQ(schedule->isTimeToRun(at(c.lastRun)), c.due)
          << zoneName << " last " << dayText(at(c.lastRun)) << " " << timeText(at(c.lastRun))
          << " now " << dayText(at(c.now)) << " " << timeText(at(c.now));
    }
  }
}

TEST(SchedulerIntervalTest, LastScheduledDateIsNDaysBackExceptForOneDay) {
  struct Case {
    std::optional<Array> data;
    Local date;
    const char* expectedDay;
  };
  // N = 1 and N = 0 both give the date itself, the first by its own branch and the second by going
  // back 0 days. With N = 2, 8 April goes back to the 6th, across Lord Howe's change on the 7th.
  const std::vector<Case> cases = {
      {days({1}), {2024, 3, 10, 23, 30}, "2024-03-10"},
      {days({7}), {2024, 3, 14, 1, 30}, "2024-03-07"},
      {days({2}), {2024, 4, 8, 1, 45}, "2024-04-06"},
      {days({0}), {2024, 4, 8}, "2024-04-08"},
      {std::nullopt, {2024, 4, 8}, "2024-04-08"},
      {days({-2}), {2024, 12, 31}, "2025-01-02"},
  };
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    for (const Case& c : cases) {
      // No fake clock is needed here: the method works from the date it is given and does not read
      // the present.
      auto schedule = make("Interval", c.data);
      const CalendarDate date = at(c.date);
      const std::optional<CalendarDate> scheduled = schedule->lastScheduledDateBefore(date);
      ASSERT_TRUE(scheduled.has_value());
      EXPECT_EQ(dayText(*scheduled), c.expectedDay) << zoneName;
      EXPECT_EQ(timeText(*scheduled), timeText(date)) << zoneName;
    }
  }
}

// ---- The due rule on another day than today ----

// isTimeToRunOn(last, day) is the rule isTimeToRun applies today, applied
// to `day`: the two agree on today, and once a job is due it stays due on
// every later day (what a deadline counts from).
TEST(SchedulerOnDayTest, AgreesWithTodaysRuleAndStaysDueOnceDue) {
  struct Kind {
    const char* type;
    std::optional<Array> data;
  };
  // Covers N = 0, which is due on any later day, a day of the month that short months lack, and a
  // Weekly schedule without elements, which must stay not due throughout.
  const Kind kinds[] = {{"Interval", days({1})},   {"Interval", days({3})},
                        {"Interval", days({0})},   {"Weekly", days({1, 4})},
                        {"Weekly", days({0})},     {"Monthly", days({31})},
                        {"Monthly", days({1, 15})}, {"Weekly", Array{}}};
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    const CalendarDate now = at({2024, 3, 31, 9});  // a change of time in two zones
    // Needed for the comparison with isTimeToRun, which takes today from the clock; isTimeToRunOn
    // gets its day as an argument.
    ScopedFakeClock clock(now.timeIntervalSinceReferenceDate());
    for (const Kind& k : kinds) {
      auto schedule = make(k.type, k.data);
      // Last runs go from today back to 21 January, so they fall on each weekday and in months of
      // different length.
      for (int back = 0; back <= 70; ++back) {
        const CalendarDate lastRun = now.dateByAddingDays(-back);
        SCOPED_TRACE(std::string(zoneName) + " " + k.type + " last run " + dayText(lastRun));
        EXPECT_EQ(schedule->isTimeToRunOn(lastRun, now), schedule->isTimeToRun(lastRun));
        // Starts afresh for each last run, as the "stays due" rule holds only while the last run
        // is unchanged.
        bool dueBefore = false;
        for (int later = 0; later <= 70; ++later) {
          const bool due = schedule->isTimeToRunOn(lastRun, lastRun.dateByAddingDays(later));
          // Fails just when an earlier day was due and this one is not. It holds because the
          // latest scheduled day does not move backwards as the day advances.
          EXPECT_TRUE(due || !dueBefore) << "due, then not, on day +" << later;
          // At later = 0 the day equals the last run's day, which must not be due, even for N = 0.
          EXPECT_TRUE(!due || later > 0) << "due on the day of the last run";
          dueBefore = due;
        }
        // A day before the last run is rejected by the same first check as the day of the run,
        // even where a negative difference might pass the interval test.
        EXPECT_FALSE(schedule->isTimeToRunOn(lastRun, lastRun.dateByAddingDays(-1)));
      }
    }
    // Wake does not override this rule, and its missing scheduled date makes the answer false.
    EXPECT_FALSE(make("Wake", std::nullopt)->isTimeToRunOn(CalendarDate(), now));
  }
}

// The first day each kind calls for a run after its last one.
TEST(SchedulerOnDayTest, FirstDueDayAfterTheLastRun) {
  struct Case {
    const char* type;
    Array data;
    Local lastRun;
    const char* firstDueDay;
  };
  // For {31} after 1 April, days in April lead back to 31 March, before the last run. On 1 May the
  // previous month has 30 days, so the distance is 1 - 1 = 0 and the first itself becomes the
  // scheduled day.
  const Case cases[] = {
      {"Interval", days({1}), {2024, 3, 9, 23}, "2024-03-10"},
      {"Interval", days({7}), {2024, 3, 4}, "2024-03-11"},
      {"Weekly", days({1}), {2024, 3, 11}, "2024-03-18"},  // a Monday: the next one
      {"Weekly", days({5}), {2024, 3, 11}, "2024-03-15"},
      {"Monthly", days({31}), {2024, 4, 1}, "2024-05-01"},  // April has no 31st
      {"Monthly", days({15}), {2024, 1, 20}, "2024-02-15"},
  };
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    for (const Case& c : cases) {
      auto schedule = make(c.type, c.data);
      const CalendarDate lastRun = at(c.lastRun);
      std::string first;
      // Stops at the first due day. The longest wait in the table is 30 days, so 62 leaves room;
      // if none is due, `first` stays empty and the comparison below reports it.
      for (int d = 0; d <= 62 && first.empty(); ++d)
        if (schedule->isTimeToRunOn(lastRun, lastRun.dateByAddingDays(d)))
          first = dayText(lastRun.dateByAddingDays(d));
      EXPECT_EQ(first, c.firstDueDay) << zoneName << " " << c.type;
    }
  }
}

// ---- Factory and the fixed answers of each kind ----

TEST(SchedulerFactoryTest, BuildsOnlyTheFourExactNames) {
  const Value data(days({1}));
  for (const char* name : {"Interval", "Weekly", "Monthly", "Wake"}) {
    const std::string type = name;
    auto schedule = ComOrvaneScheduler::schedulerFromString(&type, &data);
    ASSERT_NE(schedule, nullptr) << name;
    EXPECT_EQ(schedule->type(), std::optional<std::string>(name));
  }
  // Near misses in case and trailing space, besides the empty and unknown names, must all give
  // null, as names are compared exactly.
  for (const char* name : {"interval", "WEEKLY", "Monthly ", "", "Daily"}) {
    const std::string type = name;
    EXPECT_EQ(ComOrvaneScheduler::schedulerFromString(&type, &data), nullptr) << name;
  }
  EXPECT_EQ(ComOrvaneScheduler::schedulerFromString(nullptr, &data), nullptr);
}

TEST(SchedulerFactoryTest, DataThatIsNotAnArrayCountsAsAbsent) {
  const std::string type = "Weekly";
  // A string as an element would be read as the number 1, but as the whole data it is no array and
  // is dropped. The schedule is still built, just without days.
  const Value notAnArray("1");
  auto schedule = ComOrvaneScheduler::schedulerFromString(&type, &notAnArray);
  ASSERT_NE(schedule, nullptr);
  EXPECT_EQ(schedule->data(), nullptr);
}

TEST(SchedulerFactoryTest, FixedAnswersOfEachKind) {
  struct Case {
    const char* type;
    std::optional<Array> data;
    int64_t typeTag;
    bool waitForIdle;
    bool runOnBattery;
    bool keepsData;
  };
  // Interval gets 0 for one day and 1 otherwise, including without data. The Wake row passes {3}
  // on purpose, to show that this kind discards what it is given.
  const std::vector<Case> cases = {
      {"Interval", days({1}), 0, true, false, true},
      {"Interval", days({2}), 1, true, false, true},
      {"Interval", std::nullopt, 1, true, false, false},
      {"Weekly", days({1, 4}), 2, true, false, true},
      {"Monthly", days({15}), 3, true, false, true},
      {"Wake", days({3}), 4, false, false, false},
  };
  for (const Case& c : cases) {
    auto schedule = make(c.type, c.data);
    ASSERT_NE(schedule, nullptr);
    SCOPED_TRACE(c.type);
    EXPECT_EQ(schedule->typeTag(), c.typeTag);
    EXPECT_EQ(schedule->allowsWaitForIdle(), c.waitForIdle);
    EXPECT_EQ(schedule->allowsRunOnBattery(), c.runOnBattery);
    EXPECT_FALSE(schedule->nextRunDate().has_value());
    if (c.keepsData) {
      ASSERT_NE(schedule->data(), nullptr);
      // Compares contents, because the schedule holds its own copy and not the array in the table.
      EXPECT_EQ(*schedule->data(), *c.data);
    } else {
      EXPECT_EQ(schedule->data(), nullptr);
    }
  }
  // The base class can be created directly and shows the defaults that the kinds inherit unless
  // they override them.
  const ComOrvaneScheduler base(nullptr);
  EXPECT_EQ(base.typeTag(), -1);
  EXPECT_FALSE(base.type().has_value());
  EXPECT_FALSE(base.lastScheduledDateBefore(CalendarDate::date()).has_value());
  // With no scheduled date there is nothing to compare the last run with, so the answer is false.
  EXPECT_FALSE(base.isTimeToRun(CalendarDate()));
}

TEST(SchedulerMonthlyTest, DaysInMonthBefore) {
  struct Case {
    Local date;
    int64_t days;
  };
  // Names each month at least once and expects the length of the one before. The March rows test
  // the century rule: 2000 divides by 400 and gives 29, while 1900 and 2100 divide by 100 but not
  // by 400 and give 28.
  const std::vector<Case> cases = {
      {{2024, 1, 15}, 31}, {{2024, 2, 15}, 31}, {{2000, 3, 15}, 29}, {{1900, 3, 15}, 28},
      {{2100, 3, 15}, 28}, {{2024, 3, 15}, 29}, {{2023, 3, 15}, 28}, {{2024, 4, 15}, 31},
      {{2024, 5, 15}, 30}, {{2024, 6, 15}, 31}, {{2024, 7, 15}, 30}, {{2024, 8, 15}, 31},
      {{2024, 9, 15}, 31}, {{2024, 10, 15}, 30}, {{2024, 11, 15}, 31}, {{2024, 12, 15}, 30},
  };
  // One zone is enough, since the method reads just the local month and year, and mid-month noon
  // is far from any month boundary.
  ScopedTimeZone zone("Australia/Lord_Howe");
  for (const Case& c : cases) {
    EXPECT_EQ(ComOrvaneSchedulerMonthly::daysInMonthBefore(at(c.date)), c.days)
        << c.date.year << "-" << c.date.month;
  }
}

// ---- Wake ----

class WakeTest : public ::testing::Test {
 protected:
  // Plays the part of the listener that answers a wake. It notes the clock's time at each post, so
  // tests can check both how many came and when.
  void SetUp() override {
    center_.addObserver(this, [this](const Notification& n) {
      runTimes_.push_back(CalendarDate::date());
      EXPECT_EQ(n.userInfo, nullptr);
    }, kTolvernRunTimeNotification);
  }
  // The callback captures the fixture, so it is removed before the fixture goes away.
  void TearDown() override { center_.removeObserver(this); }
  // Stands in for the sleep watcher. Delivery happens inside the call, so results can be checked
  // on the next line.
  void wake() { center_.postNotificationName(kSystemPoweredOnNotification); }

  // Separate from the default center, so schedules elsewhere cannot add to the counts. As a
  // fixture member it outlives the schedules made in the test bodies, whose destructors still use
  // it.
  NotificationCenter center_;
  std::vector<CalendarDate> runTimes_;
};

TEST_F(WakeTest, DueOnceAfterEveryWakeInEveryZone) {
  for (const char* zoneName : kZones) {
    ScopedTimeZone zone(zoneName);
    // The fixture is shared by the passes through the zones, so posts from the previous zone are
    // dropped first.
    runTimes_.clear();
    ScopedFakeClock clock(at({2024, 3, 10, 1, 0, 0}).timeIntervalSinceReferenceDate());
    // Local to the loop body: its destructor stops observing, so the next zone again has a single
    // schedule that answers.
    ComOrvaneSchedulerWake schedule(nullptr, center_);
    const CalendarDate lastRun = at({2024, 3, 9, 12});

    // The last run is in the past, yet the job is not due: without a recorded wake there is
    // nothing to compare it with.
    EXPECT_FALSE(schedule.isTimeToRun(lastRun));  // no wake seen yet
    EXPECT_FALSE(schedule.lastScheduledDateBefore(CalendarDate::date()).has_value());

    // Three hours of elapsed time; in Los Angeles the local clock goes from 01:00 to 05:00, as one
    // hour is skipped.
    clock.clock().advance(3 * 3600);  // across the spring change in LA
    wake();
    ASSERT_EQ(runTimes_.size(), 1u);
    ASSERT_TRUE(schedule.lastWakeDate().has_value());
    EXPECT_EQ(*schedule.lastWakeDate(), runTimes_[0]);  // recorded before the post
    EXPECT_TRUE(schedule.isTimeToRun(lastRun));
    // The comparison is strict, so a run stamped with the very instant of the wake counts as
    // having answered it.
    EXPECT_FALSE(schedule.isTimeToRun(*schedule.lastWakeDate()));  // equal instants
    EXPECT_FALSE(schedule.isTimeToRun(CalendarDate::date()));      // the run just started
    clock.clock().advance(60);
    // A run one minute after the wake is later than it, so the job waits for the next wake.
    EXPECT_FALSE(schedule.isTimeToRun(CalendarDate::date()));

    const CalendarDate ranAfterFirstWake = CalendarDate::date();
    clock.clock().advance(600);  // a second wake on the same day
    wake();
    EXPECT_EQ(runTimes_.size(), 2u);
    // Due again although it already ran that day: Wake compares instants and leaves out the
    // once-a-day check of the other kinds.
    EXPECT_TRUE(schedule.isTimeToRun(ranAfterFirstWake));
  }
}

TEST_F(WakeTest, EachScheduleAsksForItsOwnPassAndStopsObservingWhenDestroyed) {
  ScopedFakeClock clock(1000);
  auto first = std::make_unique<ComOrvaneSchedulerWake>(nullptr, center_);
  auto second = std::make_unique<ComOrvaneSchedulerWake>(nullptr, center_);
  EXPECT_EQ(center_.observerCount(kSystemPoweredOnNotification), 2u);
  wake();
  // Two schedules each post once for the one wake; they do not share or merge their requests.
  EXPECT_EQ(runTimes_.size(), 2u);
  first.reset();
  EXPECT_EQ(center_.observerCount(kSystemPoweredOnNotification), 1u);
  wake();
  // One schedule is left, so this wake adds one post to the two before.
  EXPECT_EQ(runTimes_.size(), 3u);
  second.reset();
  wake();
  // With both destroyed, no one turns the wake into a post and the count stays at 3.
  EXPECT_EQ(runTimes_.size(), 3u);
}

// A pass that answers the wake may release the job list, and with it the
// schedule, while the schedule's own post is being delivered.
TEST_F(WakeTest, ScheduleReleasedByTheAnsweringPassDoesNotBreakDelivery) {
  ScopedFakeClock clock(1000);
  auto schedule = std::make_unique<ComOrvaneSchedulerWake>(nullptr, center_);
  auto other = std::make_unique<ComOrvaneSchedulerWake>(nullptr, center_);
  // Its address serves as the observer's key; the value is not used.
  int owner = 0;
  // Releases the other schedule from inside the first one's post, while the center is still
  // delivering the wake.
  center_.addObserver(&owner, [&](const Notification&) { other.reset(); },
                      kTolvernRunTimeNotification);
  wake();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(runTimes_.size(), 1u);  // the released one never saw the wake
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  center_.removeObserver(&owner);
}

TEST(WakeFactoryTest, FactoryScheduleObservesTheDefaultCenter) {
  ScopedFakeClock clock(5000);
  const std::string type = "Wake";
  // The factory takes no center, so this schedule listens on the default one and the test has to
  // post there.
  auto schedule = ComOrvaneScheduler::schedulerFromString(&type, nullptr);
  int runs = 0, owner = 0;
  defaultCenter().addObserver(&owner, [&](const Notification&) { ++runs; },
                              kTolvernRunTimeNotification);
  defaultCenter().postNotificationName(kSystemPoweredOnNotification);
  EXPECT_EQ(runs, 1);
  // The wake was recorded at 5000 on the frozen clock, and a last run at 4999 is just before it.
  EXPECT_TRUE(schedule->isTimeToRun(CalendarDate(4999)));
  schedule.reset();
  // After the reset the schedule no longer listens, so this wake brings no post and `runs` stays
  // at 1.
  defaultCenter().postNotificationName(kSystemPoweredOnNotification);
  EXPECT_EQ(runs, 1);
  // The default center is shared beyond this test, and the callback refers to the local `runs`, so
  // it must not stay registered.
  defaultCenter().removeObserver(&owner);
}

}  // namespace
}  // namespace tolvern
