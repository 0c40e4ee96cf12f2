#include "platform/calendar_date.h"

#include <errno.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/clock.h"

namespace tolvern {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (H. Hinnant's
// algorithm), valid for every year an int64 day count can hold.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// Day number of 1970-01-01 when 0001-01-01 is day 1.
constexpr int64_t kUnixEpochDayOfCommonEra = 719163;

// Whole seconds since the Unix epoch, clamped to what time_t arithmetic
// below can handle without overflow.
int64_t unixSecondsFloor(double secondsSinceReference) {
  constexpr double kLimit = 1e17;
  double unix = std::floor(secondsSinceReference + kReferenceInstantUnixSeconds);
  if (std::isnan(unix)) return 0;
  if (unix > kLimit) unix = kLimit;
  if (unix < -kLimit) unix = -kLimit;
  return static_cast<int64_t>(unix);
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The instant whose local civil time is the given one, with the given
// daylight-saving hint; null when mktime cannot represent it.
std::optional<int64_t> localToUnix(int64_t year, int month, int day, int hour, int minute,
                                   int second, int isdst) {
  if (year - 1900 > std::numeric_limits<int>::max() ||
      year - 1900 < std::numeric_limits<int>::min()) {
    return std::nullopt;
  }
  tm fields{};
  fields.tm_year = static_cast<int>(year - 1900);
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = isdst;
  errno = 0;
  const time_t t = mktime(&fields);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

CalendarDate::CalendarDate(double secondsSinceReference) : seconds_(secondsSinceReference) {
  const int64_t unix = unixSecondsFloor(secondsSinceReference);
  const time_t t = static_cast<time_t>(unix);
  tm local{};
  if (localtime_r(&t, &local) != nullptr) {
    year_ = static_cast<int64_t>(local.tm_year) + 1900;
    monthOfYear_ = local.tm_mon + 1;
    dayOfMonth_ = local.tm_mday;
    dayOfWeek_ = local.tm_wday;
    hour_ = local.tm_hour;
    minute_ = local.tm_min;
    second_ = local.tm_sec;
    utcOffset_ = local.tm_gmtoff;
    dayOfCommonEra_ = daysFromCivil(year_, monthOfYear_, dayOfMonth_) + kUnixEpochDayOfCommonEra;
    return;
  }
  // Beyond what the C library converts: UTC fields of our own.
  const int64_t days = floorDiv(unix, 86400);
  const int64_t secondOfDay = unix - days * 86400;
  const Civil civil = civilFromDays(days);
  year_ = civil.year;
  monthOfYear_ = civil.month;
  dayOfMonth_ = civil.day;
  dayOfWeek_ = static_cast<int>(((days % 7) + 11) % 7);
  hour_ = static_cast<int>(secondOfDay / 3600);
  minute_ = static_cast<int>(secondOfDay / 60 % 60);
  second_ = static_cast<int>(secondOfDay % 60);
  utcOffset_ = 0;
  dayOfCommonEra_ = days + kUnixEpochDayOfCommonEra;
}

CalendarDate CalendarDate::date() { return CalendarDate(systemClock().now()); }

std::optional<CalendarDate> CalendarDate::fromLocalTime(int year, int month, int day, int hour,
                                                        int minute, int second) {
  const std::optional<int64_t> unix = localToUnix(year, month, day, hour, minute, second, -1);
  if (!unix) return std::nullopt;
  return CalendarDate(static_cast<double>(*unix) - kReferenceInstantUnixSeconds);
}

CalendarDate CalendarDate::dateByAddingDays(int64_t days) const {
  if (days == 0) return *this;
  const double fraction = seconds_ - std::floor(seconds_);
  const int64_t targetDay = dayOfCommonEra_ + days;
  const Civil target = civilFromDays(targetDay - kUnixEpochDayOfCommonEra);

  // mktime picks the offset for the local time itself (hint -1). Inside a
  // daylight-saving gap, or where a gap lies across midnight, its choice may
  // land on a neighbouring day; the explicit hints then give the nearest
  // time that exists on the target day.
  std::optional<CalendarDate> first;
  for (int isdst : {-1, 0, 1}) {
    const std::optional<int64_t> unix =
        localToUnix(target.year, target.month, target.day, hour_, minute_, second_, isdst);
    if (!unix) continue;
    CalendarDate candidate(static_cast<double>(*unix) - kReferenceInstantUnixSeconds + fraction);
    if (candidate.dayOfCommonEra() == targetDay) return candidate;
    if (!first) first = candidate;
  }
  if (first) return *first;
  // Beyond the C library's range: whole days of 86400 seconds.
  return CalendarDate(seconds_ + static_cast<double>(days) * 86400.0);
}

int CalendarDate::compare(const CalendarDate& other) const {
  if (seconds_ < other.seconds_) return -1;
  if (seconds_ > other.seconds_) return 1;
  return 0;
}

std::string CalendarDate::description() const {
  const long offsetMinutes = std::labs(utcOffset_) / 60;
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d %c%02ld%02ld",
                static_cast<long long>(year_), monthOfYear_, dayOfMonth_, hour_, minute_, second_,
                utcOffset_ < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

}  // namespace tolvern
