/*
 * Turns a type name and a stored array into a schedule object, which then answers whether a job is
 * due from the date of its last run. For Weekly and Monthly the base class holds the due rule and
 * asks the subclass for the latest scheduled date, then compares day numbers. Interval replaces
 * that rule with a plain day difference, and Wake with a comparison against the last wake it was
 * notified of. Array elements pass through one integer conversion, so the date arithmetic works on
 * bounded values.
 */
#include "jobs/scheduler.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdlib>

namespace tolvern {
namespace {

// Distance kept by the weekday and month-day rules until a data element
// gives a smaller one; schedules without data stay this far in the past.
constexpr int64_t kNoScheduledDay = 2147483647;

// The result points into `data` and owns nothing; the base constructor makes the copy that lasts.
const Array* arrayOrNull(const Value* data) {
  return data != nullptr && data->isArray() ? &data->array() : nullptr;
}

// A data element as a 32-bit integer: numbers by their value, strings by the
// leading decimal integer they start with, anything else (and NaN) 0. Values beyond
// the 32-bit range are clamped, so the day arithmetic cannot overflow.
int64_t scheduleInteger(const Value& element) {
  int64_t value = 0;
  if (element.isNumber()) {
    if (element.isReal()) {
      const double real = element.real();
      // NaN fails both range comparisons, so it needs its own branch before the cast, which is
      // undefined for NaN. Reals in range lose their fraction: 2.9 gives 2.
      value = std::isnan(real)                       ? 0
              : real >= static_cast<double>(INT_MAX) ? INT_MAX
              : real <= static_cast<double>(INT_MIN) ? INT_MIN
                                                     : static_cast<int64_t>(real);
    } else if (element.isInteger() && element.integerValue().isUnsigned) {
      value = INT_MAX;
    } else {
      value = element.asInt64();
    }
  } else if (element.isString()) {
    // Parsing stops at the first non-digit, so "2 days" gives 2 and "x" gives 0; longer digit runs
    // saturate and are then clamped below.
    value = std::strtoll(element.string().c_str(), nullptr, 10);
  }
  return std::clamp<int64_t>(value, INT_MIN, INT_MAX);
}

}  // namespace

std::unique_ptr<ComOrvaneScheduler> ComOrvaneScheduler::schedulerFromString(
    const std::string* typeString, const Value* data) {
  if (typeString == nullptr) return nullptr;
  const Array* array = arrayOrNull(data);
  if (*typeString == "Interval") return std::make_unique<ComOrvaneSchedulerInterval>(array);
  if (*typeString == "Weekly") return std::make_unique<ComOrvaneSchedulerWeekly>(array);
  if (*typeString == "Monthly") return std::make_unique<ComOrvaneSchedulerMonthly>(array);
  // Built with the default notification center, since the factory has no parameter for another
  // one; the array is ignored.
  if (*typeString == "Wake") return std::make_unique<ComOrvaneSchedulerWake>(array);
  return nullptr;
}

// ---- base ----

ComOrvaneScheduler::ComOrvaneScheduler(const Array* scheduleData) {
  // Copied, so the caller's array may go away afterwards. Without an array the optional stays
  // empty, which data() reports as null, unlike an array with no elements.
  if (scheduleData != nullptr) schedulingData_ = *scheduleData;
}

ComOrvaneScheduler::~ComOrvaneScheduler() = default;

bool ComOrvaneScheduler::isTimeToRun(const CalendarDate& lastRunDate) const {
  if (lastRunWasToday(lastRunDate)) return false;
  // The subclass supplies the date. Weekly on {1}, asked on Wednesday 13 March 2024, gives Monday
  // the 11th: a last run on the 7th is due, one on the 12th is not.
  const std::optional<CalendarDate> scheduled = lastScheduledDateBefore(CalendarDate::date());
  if (!scheduled) return false;
  return scheduled->dayOfCommonEra() > lastRunDate.dayOfCommonEra();
}

bool ComOrvaneScheduler::isTimeToRunOn(const CalendarDate& lastRunDate,
                                       const CalendarDate& day) const {
  if (lastRunDate.dayOfCommonEra() >= day.dayOfCommonEra()) return false;
  const std::optional<CalendarDate> scheduled = lastScheduledDateBefore(day);
  return scheduled && scheduled->dayOfCommonEra() > lastRunDate.dayOfCommonEra();
}

bool ComOrvaneScheduler::lastRunWasToday(const CalendarDate& date) const {
  return date.dayOfCommonEra() == CalendarDate::date().dayOfCommonEra();
}

// Without a scheduled date both due rules above answer false; Wake inherits this and so is not due
// on any given day.
std::optional<CalendarDate> ComOrvaneScheduler::lastScheduledDateBefore(
    const CalendarDate&) const {
  return std::nullopt;
}

std::optional<CalendarDate> ComOrvaneScheduler::nextRunDate() const { return std::nullopt; }

std::optional<std::string> ComOrvaneScheduler::type() const { return std::nullopt; }

int64_t ComOrvaneScheduler::typeTag() const { return -1; }

// The pointer refers to the member and is valid only while the schedule lives.
const Array* ComOrvaneScheduler::data() const {
  return schedulingData_ ? &*schedulingData_ : nullptr;
}

bool ComOrvaneScheduler::allowsWaitForIdle() const { return true; }

bool ComOrvaneScheduler::allowsRunOnBattery() const { return false; }

// ---- Interval ----

ComOrvaneSchedulerInterval::ComOrvaneSchedulerInterval(const Array* scheduleData)
    : ComOrvaneScheduler(scheduleData) {}

// An empty array has no element 0; it counts as absent, like no data.
const Value* ComOrvaneSchedulerInterval::numberOfDays() const {
  const std::optional<Array>& data = schedulingData();
  return data && !data->empty() ? &data->front() : nullptr;
}

int64_t ComOrvaneSchedulerInterval::days() const {
  const Value* days = numberOfDays();
  return days ? scheduleInteger(*days) : 0;
}

bool ComOrvaneSchedulerInterval::isTimeToRun(const CalendarDate& lastRunDate) const {
  // With N of 0 or less the difference test below would already hold on the day of the run; this
  // check keeps it to once a day.
  if (lastRunWasToday(lastRunDate)) return false;
  return CalendarDate::date().dayOfCommonEra() - lastRunDate.dayOfCommonEra() >= days();
}

bool ComOrvaneSchedulerInterval::isTimeToRunOn(const CalendarDate& lastRunDate,
                                               const CalendarDate& day) const {
  if (lastRunDate.dayOfCommonEra() >= day.dayOfCommonEra()) return false;
  return day.dayOfCommonEra() - lastRunDate.dayOfCommonEra() >= days();
}

std::optional<CalendarDate> ComOrvaneSchedulerInterval::lastScheduledDateBefore(
    const CalendarDate& date) const {
  // N fits in 32 bits, so negating it cannot overflow. A negative N gives a later date: -2 from 31
  // December is 2 January.
  const int64_t n = days();
  if (n == 1) return date;
  return date.dateByAddingDays(-n);
}

std::optional<std::string> ComOrvaneSchedulerInterval::type() const { return "Interval"; }

int64_t ComOrvaneSchedulerInterval::typeTag() const {
  // Depends on the converted value, so the string "1" also gives 0; absent data give 1.
  return numberOfDays() && days() == 1 ? 0 : 1;
}

// ---- Weekly ----

std::optional<CalendarDate> ComOrvaneSchedulerWeekly::lastScheduledDateBefore(
    const CalendarDate& date) const {
  const int64_t weekday = date.dayOfWeek();
  int64_t best = kNoScheduledDay;
  if (schedulingData()) {
    for (const Value& element : *schedulingData()) {
      const int64_t c = scheduleInteger(element);
      if (c == weekday) return date;
      int64_t distance = weekday - c;
      // The day lies in the previous week: on Sunday (0) with c = 1 the distance is -1 + 7 = 6,
      // the Monday before.
      if (weekday < c) distance += 7;
      best = std::min(best, distance);
    }
  }
  // With no elements this is kNoScheduledDay days back, earlier than realistic last runs, so the
  // job is not due.
  return date.dateByAddingDays(-best);
}

std::optional<std::string> ComOrvaneSchedulerWeekly::type() const { return "Weekly"; }

int64_t ComOrvaneSchedulerWeekly::typeTag() const { return 2; }

// ---- Monthly ----

int64_t ComOrvaneSchedulerMonthly::daysInMonthBefore(const CalendarDate& date) {
  switch (date.monthOfYear()) {
    case 1: case 2: case 4: case 6: case 8: case 9: case 11:
      return 31;
    case 5: case 7: case 10: case 12:
      return 30;
    case 3: {
      // February lies in the same year as the March date, so the date's own year decides the leap
      // day.
      const int64_t year = date.yearOfCommonEra();
      const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
      return leap ? 29 : 28;
    }
    default:
      return -1;
  }
}

std::optional<CalendarDate> ComOrvaneSchedulerMonthly::lastScheduledDateBefore(
    const CalendarDate& date) const {
  const int64_t dayOfMonth = date.dayOfMonth();
  const int64_t previousMonthDays = daysInMonthBefore(date);
  int64_t best = kNoScheduledDay;
  if (schedulingData()) {
    for (const Value& element : *schedulingData()) {
      const int64_t c = scheduleInteger(element);
      if (c == dayOfMonth) return date;
      int64_t distance = dayOfMonth - c;
      // The day lies in the previous month: on 10 April with c = 15 the distance is -5 + 31 = 26,
      // giving 15 March.
      if (dayOfMonth < c) distance += previousMonthDays;
      // A day the previous month does not have falls on the first of this one.
      if (c > previousMonthDays) distance = dayOfMonth - 1;
      best = std::min(best, distance);
    }
  }
  return date.dateByAddingDays(-best);
}

std::optional<std::string> ComOrvaneSchedulerMonthly::type() const { return "Monthly"; }

int64_t ComOrvaneSchedulerMonthly::typeTag() const { return 3; }

// ---- Wake ----

ComOrvaneSchedulerWake::ComOrvaneSchedulerWake(const Array*, NotificationCenter& center)
    : ComOrvaneScheduler(nullptr), center_(center) {
  // The callback captures `this`, so the destructor has to remove it before the object is gone.
  center_.addObserver(
      this, [this](const Notification& notification) { boxDidWakeFromSleep(notification); },
      kSystemPoweredOnNotification);
}

ComOrvaneSchedulerWake::~ComOrvaneSchedulerWake() { center_.removeObserver(this); }

bool ComOrvaneSchedulerWake::isTimeToRun(const CalendarDate& lastRunDate) const {
  return lastWakeDate_ && lastRunDate.compare(*lastWakeDate_) < 0;
}

std::optional<std::string> ComOrvaneSchedulerWake::type() const { return "Wake"; }

int64_t ComOrvaneSchedulerWake::typeTag() const { return 4; }

const Array* ComOrvaneSchedulerWake::data() const { return nullptr; }

bool ComOrvaneSchedulerWake::allowsWaitForIdle() const { return false; }

void ComOrvaneSchedulerWake::boxDidWakeFromSleep(const Notification&) {
  // Set before the post, because observers run inside that call and may ask isTimeToRun at once.
  lastWakeDate_ = CalendarDate::date();
  // Must stay the last statement: an observer may destroy this schedule during the post, so no
  // member may be used after it.
  center_.postNotificationName(kTolvernRunTimeNotification, nullptr);
}

}  // namespace tolvern
