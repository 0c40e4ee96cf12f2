// Calendar date: an instant together with its calendar fields in the local
// time zone (the zone of TZ, read through localtime_r when the date is made).
//
// The instant is kept as seconds since the reference instant 2001-01-01
// 00:00:00 UTC, the same scale as tolvern::Date. The schedules reason in
// whole local days through dayOfCommonEra(), which is consecutive for
// consecutive local calendar days whatever the daylight-saving changes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace tolvern {

/// Seconds between the Unix epoch and the reference instant.
inline constexpr double kReferenceInstantUnixSeconds = 978307200.0;

class CalendarDate {
 public:
  /// The reference instant itself (in a job's dates it stands for never).
  CalendarDate() : CalendarDate(0.0) {}
  explicit CalendarDate(double secondsSinceReference);
  explicit CalendarDate(Date date) : CalendarDate(date.seconds) {}

  /// The current moment, read from systemClock().
  static CalendarDate date();

  /// The instant whose local civil time is the given one; fields out of range
  /// are normalised as mktime does. Null when the time cannot be represented.
  static std::optional<CalendarDate> fromLocalTime(int year, int month, int day, int hour = 0,
                                                   int minute = 0, int second = 0);

  double timeIntervalSinceReferenceDate() const { return seconds_; }
  Date asDate() const { return Date{seconds_}; }

  /// Local day number; 1 is 1 January of year 1 (proleptic Gregorian).
  int64_t dayOfCommonEra() const { return dayOfCommonEra_; }
  /// 0 Sunday .. 6 Saturday.
  int dayOfWeek() const { return dayOfWeek_; }
  int dayOfMonth() const { return dayOfMonth_; }
  /// 1 .. 12.
  int monthOfYear() const { return monthOfYear_; }
  int64_t yearOfCommonEra() const { return year_; }
  int hourOfDay() const { return hour_; }
  int minuteOfHour() const { return minute_; }
  int secondOfMinute() const { return second_; }
  /// Offset of the local zone from UTC at this instant, in seconds east.
  long utcOffsetSeconds() const { return utcOffset_; }

  /// The date `days` local calendar days away with the same local time of
  /// day; its day number differs from this one's by exactly `days`. When that
  /// time of day does not exist on the target day (a daylight-saving gap) the
  /// nearest existing time of that day is taken.
  CalendarDate dateByAddingDays(int64_t days) const;

  /// -1, 0 or 1 as this instant is earlier than, equal to or later than
  /// `other`'s.
  int compare(const CalendarDate& other) const;
  bool operator==(const CalendarDate& other) const { return seconds_ == other.seconds_; }
  std::partial_ordering operator<=>(const CalendarDate& other) const {
    return seconds_ <=> other.seconds_;
  }

  /// "YYYY-MM-DD HH:MM:SS ±HHMM" in local time, e.g. "2007-12-19 16:32:44 -0700".
  std::string description() const;

 private:
  double seconds_;
  int64_t dayOfCommonEra_ = 0;
  int64_t year_ = 0;
  int monthOfYear_ = 1;
  int dayOfMonth_ = 1;
  int dayOfWeek_ = 0;
  int hour_ = 0;
  int minute_ = 0;
  int second_ = 0;
  long utcOffset_ = 0;
};

}  // namespace tolvern
