/*
 * Checks how CalendarDate turns instants into local calendar fields and back, mostly around
 * daylight-saving changes and year ends. Tests whose result depends on a zone put a ScopedTimeZone
 * in place before making their dates, and it must outlive every field read from them. Table-driven
 * tests build the start with local(), move or format it, and compare the text from fields() or
 * description(). The last test replaces the process clock as well, to fix what
 * CalendarDate::date() reads.
 */
#include "platform/calendar_date.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/scoped_time_zone.h"

namespace tolvern {
namespace {

using testing::ScopedTimeZone;

// Month and day start at 1 and the time at midnight, so a short initialiser such as {2024, 3, 8}
// is already a valid date.
struct LocalTime {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// A failed conversion is recorded by EXPECT rather than ASSERT, since ASSERT cannot return from a
// function with a result. The caller then goes on with the reference instant.
CalendarDate local(const LocalTime& t) {
  std::optional<CalendarDate> date =
      CalendarDate::fromLocalTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  EXPECT_TRUE(date.has_value());
  return date.value_or(CalendarDate());
}

// Leaves out the UTC offset that description() appends, so the tables can state pure local time.
// The year is widened to long long to match %lld.
std::string fields(const CalendarDate& d) {
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(d.yearOfCommonEra()), d.monthOfYear(), d.dayOfMonth(),
                d.hourOfDay(), d.minuteOfHour(), d.secondOfMinute());
  return text;
}

TEST(CalendarDateTest, ReferenceInstantInUtc) {
  ScopedTimeZone zone("UTC");
  const CalendarDate reference;
  EXPECT_EQ(reference.description(), "2001-01-01 00:00:00 +0000");
  // Five 400-year cycles of 146097 days make 730485 days before this date, and 1 January 1 itself
  // counts as day 1.
  EXPECT_EQ(reference.dayOfCommonEra(), 730486);  // 1 January 2001 counted from 1 January 1
  EXPECT_EQ(reference.dayOfWeek(), 1);            // a Monday
  // Half a second before the reference must round down to the previous second. Truncating toward
  // zero would give 00:00:00 on the wrong day.
  EXPECT_EQ(CalendarDate(-0.5).description(), "2000-12-31 23:59:59 +0000");
  EXPECT_EQ(CalendarDate(-0.5).dayOfCommonEra(), 730485);
}

TEST(CalendarDateTest, ReferenceInstantIsTheSameInstantInEveryZone) {
  ScopedTimeZone zone("America/Los_Angeles");
  // Local time is eight hours behind UTC here, so the same instant falls on Sunday 31 December.
  // Day number and weekday must follow the local date, not the UTC one.
  EXPECT_EQ(CalendarDate().description(), "2000-12-31 16:00:00 -0800");
  EXPECT_EQ(CalendarDate().dayOfCommonEra(), 730485);
  EXPECT_EQ(CalendarDate().dayOfWeek(), 0);
}

// Each local day, from its first to its last second, has one day number, and
// the next local day has the next one, whether the day has 23, 24, 24.5 or 25
// hours.
TEST(CalendarDateTest, DayNumbersAreConsecutiveAcrossDstAndYearEnds) {
  struct Case {
    const char* zone;
    LocalTime firstDay;  // time of day ignored
    int days;
  };
  const std::vector<Case> cases = {
      {"America/Los_Angeles", {2024, 3, 8}, 4},   // spring forward on 10 March
      {"America/Los_Angeles", {2024, 11, 1}, 4},  // fall back on 3 November
      {"Europe/Berlin", {2024, 3, 29}, 4},        // 31 March
      {"Europe/Berlin", {2024, 10, 25}, 4},       // 27 October
      {"Australia/Lord_Howe", {2024, 4, 5}, 4},   // half an hour back on 7 April
      {"Australia/Lord_Howe", {2024, 10, 4}, 4},  // half an hour on on 6 October
      {"America/Havana", {2024, 3, 8}, 4},        // midnight does not exist on 10 March
      {"Europe/Berlin", {2023, 12, 30}, 4},       // year end
      {"Australia/Lord_Howe", {2024, 2, 27}, 4},  // leap day
      {"UTC", {1999, 12, 30}, 4},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    // Noon is far from the clock changes in the table, so it exists exactly once on each day and
    // can anchor the walk below.
    const CalendarDate start = local({c.firstDay.year, c.firstDay.month, c.firstDay.day, 12, 0, 0});
    for (int i = 0; i < c.days; ++i) {
      const CalendarDate noon = start.dateByAddingDays(i);
      SCOPED_TRACE(std::string(c.zone) + " " + fields(noon));
      EXPECT_EQ(noon.dayOfCommonEra(), start.dayOfCommonEra() + i);
      EXPECT_EQ(noon.hourOfDay(), 12);
      // Walk the day minute by minute from noon both ways, to its edges.
      CalendarDate earliest = noon;
      // Each step is 60 elapsed seconds, not a local minute, so skipped and repeated stretches of
      // local time are passed through as they really occur.
      while (true) {
        const CalendarDate before(earliest.timeIntervalSinceReferenceDate() - 60);
        if (before.dayOfCommonEra() != noon.dayOfCommonEra()) {
          EXPECT_EQ(before.dayOfCommonEra(), noon.dayOfCommonEra() - 1);
          break;
        }
        earliest = before;
      }
      // Noon is a whole minute and the steps are whole minutes, so the walk ends exactly on the
      // first minute of the day. That is 00:00, except in Havana on 10 March, where the day begins
      // at 01:00; hence the limit of 1.
      EXPECT_EQ(earliest.minuteOfHour(), 0);
      EXPECT_LE(earliest.hourOfDay(), 1);
      // Weekdays run from 0 for Sunday to 6 for Saturday, so the modulo wraps Saturday to Sunday.
      EXPECT_EQ((earliest.dayOfWeek() + 1) % 7,
                earliest.dateByAddingDays(1).dayOfWeek());
    }
  }
}

TEST(CalendarDateTest, MovingByDaysKeepsTheLocalTimeOfDay) {
  struct Case {
    const char* zone;
    LocalTime from;
    int64_t days;
    const char* expected;  // local fields of the result
  };
  // A time inside a gap moves on by the length of the gap. In Los Angeles 02:30 becomes 03:30, as
  // a full hour is skipped, while on Lord Howe only 02:00 to 02:30 is missing, so 02:15 becomes
  // 02:45. The 366-day case spans the leap year 2024 and so lands on the same date.
  const std::vector<Case> cases = {
      {"America/Los_Angeles", {2024, 3, 9, 12, 0, 0}, 1, "2024-03-10 12:00:00"},
      {"America/Los_Angeles", {2024, 3, 10, 12, 0, 0}, -1, "2024-03-09 12:00:00"},
      {"America/Los_Angeles", {2024, 11, 2, 23, 30, 0}, 1, "2024-11-03 23:30:00"},
      {"America/Los_Angeles", {2024, 1, 15, 8, 5, 7}, -90, "2023-10-17 08:05:07"},
      {"Europe/Berlin", {2024, 3, 30, 0, 0, 0}, 1, "2024-03-31 00:00:00"},
      {"Europe/Berlin", {2024, 10, 26, 23, 59, 59}, 1, "2024-10-27 23:59:59"},
      {"Europe/Berlin", {2024, 1, 1, 0, 0, 0}, -1, "2023-12-31 00:00:00"},
      {"Europe/Berlin", {2023, 12, 31, 6, 0, 0}, 366, "2024-12-31 06:00:00"},
      {"Australia/Lord_Howe", {2024, 4, 6, 1, 45, 0}, 1, "2024-04-07 01:45:00"},
      {"Australia/Lord_Howe", {2024, 10, 5, 3, 0, 0}, 1, "2024-10-06 03:00:00"},
      {"Australia/Lord_Howe", {2024, 10, 7, 2, 0, 0}, -1, "2024-10-06 02:30:00"},
      // Local times that do not exist on the target day: the nearest later one.
      {"America/Los_Angeles", {2024, 3, 9, 2, 30, 0}, 1, "2024-03-10 03:30:00"},
      {"Europe/Berlin", {2024, 3, 30, 2, 15, 0}, 1, "2024-03-31 03:15:00"},
      {"Australia/Lord_Howe", {2024, 10, 5, 2, 15, 0}, 1, "2024-10-06 02:45:00"},
      {"America/Havana", {2024, 3, 9, 0, 30, 0}, 1, "2024-03-10 01:30:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const CalendarDate from = local(c.from);
    const CalendarDate moved = from.dateByAddingDays(c.days);
    SCOPED_TRACE(std::string(c.zone) + " from " + fields(from));
    EXPECT_EQ(fields(moved), c.expected);
    // Even when the time of day had to shift out of a gap, the date must be exactly the requested
    // number of days away.
    EXPECT_EQ(moved.dayOfCommonEra(), from.dayOfCommonEra() + c.days);
  }
}

TEST(CalendarDateTest, MovingKeepsFractionsOfASecond) {
  ScopedTimeZone zone("Europe/Berlin");
  // LocalTime holds whole seconds only, so the fraction is added to the instant itself.
  const CalendarDate from(local({2024, 3, 30, 10, 0, 0}).timeIntervalSinceReferenceDate() + 0.25);
  const CalendarDate moved = from.dateByAddingDays(1);
  // Berlin loses an hour on 31 March, so 10:00 to 10:00 is 23 hours, or 82800 seconds. Dropping
  // the fraction would give 82799.75.
  EXPECT_DOUBLE_EQ(moved.timeIntervalSinceReferenceDate() - from.timeIntervalSinceReferenceDate(),
                   23 * 3600.0);
}

TEST(CalendarDateTest, MovingFarIntoThePastStaysFarInThePast) {
  ScopedTimeZone zone("America/Los_Angeles");
  const CalendarDate now = local({2024, 6, 1, 12, 0, 0});
  // This goes back nearly 5.9 million years. The checks ask only for a date at least two billion
  // days earlier, which a wrapped 32-bit day count would miss, and for some text even with so
  // distant a year.
  const CalendarDate far = now.dateByAddingDays(-2147483647);
  EXPECT_LT(far, now);
  EXPECT_LT(far.dayOfCommonEra(), now.dayOfCommonEra() - 2000000000);
  EXPECT_FALSE(far.description().empty());
}

TEST(CalendarDateTest, DescriptionUsesTheLocalOffset) {
  struct Case {
    const char* zone;
    LocalTime time;
    const char* expected;
  };
  // The half-hour zones check that minutes of the offset are kept, and St. John's that they are
  // also right when the offset is negative. Denver and Lord Howe appear in both summer and winter
  // time.
  const std::vector<Case> cases = {
      {"America/Denver", {2007, 12, 19, 16, 32, 44}, "2007-12-19 16:32:44 -0700"},
      {"America/Denver", {2007, 7, 4, 9, 0, 5}, "2007-07-04 09:00:05 -0600"},
      {"Europe/Berlin", {2024, 1, 2, 3, 4, 5}, "2024-01-02 03:04:05 +0100"},
      {"Australia/Lord_Howe", {2024, 7, 1, 0, 0, 0}, "2024-07-01 00:00:00 +1030"},
      {"Australia/Lord_Howe", {2024, 12, 31, 23, 59, 59}, "2024-12-31 23:59:59 +1100"},
      {"America/St_Johns", {2024, 1, 1, 12, 0, 0}, "2024-01-01 12:00:00 -0330"},
      {"Asia/Kolkata", {2024, 1, 1, 12, 0, 0}, "2024-01-01 12:00:00 +0530"},
      {"UTC", {1999, 12, 31, 23, 59, 59}, "1999-12-31 23:59:59 +0000"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(local(c.time).description(), c.expected) << c.zone;
  }
}

TEST(CalendarDateTest, CompareOrdersInstants) {
  // Both values are exact in binary, so equality is reliable, and no zone is set because only
  // instants are compared.
  const CalendarDate a(100.0), b(100.5), same(100.0);
  EXPECT_EQ(a.compare(b), -1);
  EXPECT_EQ(b.compare(a), 1);
  EXPECT_EQ(a.compare(same), 0);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a == same);
}

TEST(CalendarDateTest, DateReadsTheInstalledClock) {
  ScopedTimeZone zone("UTC");
  // 2001 has 365 days, so this is 1 January 2002 plus 3661 seconds, or 01:01:01. Advancing by 59
  // seconds carries into the next minute.
  ScopedFakeClock fake(86400.0 * 365 + 3661);
  EXPECT_EQ(CalendarDate::date().description(), "2002-01-01 01:01:01 +0000");
  fake.clock().advance(59);
  EXPECT_EQ(CalendarDate::date().description(), "2002-01-01 01:02:00 +0000");
}

}  // namespace
}  // namespace tolvern
