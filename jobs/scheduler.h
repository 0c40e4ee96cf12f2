// Schedules: whether a job's schedule calls for a run, given its last run.
//
// Four kinds exist. Interval (every N days), Weekly (on given weekdays) and
// Monthly (on given days of the month) reason in whole local calendar days:
// a job runs at most once a day, and a missed scheduled day is caught up on
// any later day, because the rule only asks whether the job ran on or after
// the most recent scheduled day. Wake compares instants: its job is due once
// after every wake of the machine, which it learns from the local
// notification "ORVN System powered on".
//
// The data of a schedule is the "Schedule Info" array as stored; its
// elements are read as integers. Values are not range-checked: the
// arithmetic applies to them as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/calendar_date.h"
#include "platform/notification_center.h"
#include "platform/value.h"

namespace tolvern {

/// Posted by the sleep watcher after a wake; observed by Wake schedules.
inline constexpr const char* kSystemPoweredOnNotification = "ORVN System powered on";
/// Posted by a Wake schedule after a wake; answered with a due-job pass.
inline constexpr const char* kTolvernRunTimeNotification = "ORVN Tolvern run time";

class ComOrvaneScheduler {
 public:
  /// A new schedule of the kind named exactly (case-sensitively) "Interval",
  /// "Weekly", "Monthly" or "Wake", built on `data`; null for any other name
  /// or none. `data` that is not an array counts as absent.
  static std::unique_ptr<ComOrvaneScheduler> schedulerFromString(const std::string* typeString,
                                                                 const Value* data);

  /// Keeps `scheduleData` (may be absent) as the schedule's data.
  explicit ComOrvaneScheduler(const Array* scheduleData);
  virtual ~ComOrvaneScheduler();
  ComOrvaneScheduler(const ComOrvaneScheduler&) = delete;
  ComOrvaneScheduler& operator=(const ComOrvaneScheduler&) = delete;

  /// Whether the job, last run at `lastRunDate`, is due now. Base rule: not
  /// when it ran today; otherwise when the most recent scheduled day
  /// (lastScheduledDateBefore now) lies after the day of the last run.
  virtual bool isTimeToRun(const CalendarDate& lastRunDate) const;
  /// The same rule applied to the day of `day` instead of today: whether
  /// the job, last run at `lastRunDate`, was (or will be) due on that day.
  /// False when it ran on or after that day, and for Wake, whose runs
  /// follow wakes, not days.
  virtual bool isTimeToRunOn(const CalendarDate& lastRunDate, const CalendarDate& day) const;
  /// Whether `date` falls on the current local day.
  virtual bool lastRunWasToday(const CalendarDate& date) const;
  /// The most recent scheduled date on or before `date`, with `date`'s local
  /// time of day; none for the base class and Wake.
  virtual std::optional<CalendarDate> lastScheduledDateBefore(const CalendarDate& date) const;
  /// Always none; kept for the schedule interface.
  virtual std::optional<CalendarDate> nextRunDate() const;
  /// "Interval", "Weekly", "Monthly" or "Wake"; none for the base class.
  virtual std::optional<std::string> type() const;
  /// -1 base, 0 Interval of one day, 1 other Interval, 2 Weekly, 3 Monthly,
  /// 4 Wake.
  virtual int64_t typeTag() const;
  /// The data the schedule was built with; null when it has none.
  virtual const Array* data() const;
  /// Whether the job may wait for an idle user before it runs.
  virtual bool allowsWaitForIdle() const;
  /// Whether the job may run on battery power.
  virtual bool allowsRunOnBattery() const;

 protected:
  const std::optional<Array>& schedulingData() const { return schedulingData_; }

 private:
  std::optional<Array> schedulingData_;
};

/// Every N days; N is element 0 of the data (absent counts as 0).
class ComOrvaneSchedulerInterval : public ComOrvaneScheduler {
 public:
  explicit ComOrvaneSchedulerInterval(const Array* scheduleData);

  bool isTimeToRun(const CalendarDate& lastRunDate) const override;
  bool isTimeToRunOn(const CalendarDate& lastRunDate, const CalendarDate& day) const override;
  std::optional<CalendarDate> lastScheduledDateBefore(const CalendarDate& date) const override;
  std::optional<std::string> type() const override;
  int64_t typeTag() const override;

  /// Element 0 of the data; null when the data are absent or empty.
  const Value* numberOfDays() const;

 private:
  int64_t days() const;
};

/// On given weekdays, 0 Sunday .. 6 Saturday.
class ComOrvaneSchedulerWeekly : public ComOrvaneScheduler {
 public:
  using ComOrvaneScheduler::ComOrvaneScheduler;

  std::optional<CalendarDate> lastScheduledDateBefore(const CalendarDate& date) const override;
  std::optional<std::string> type() const override;
  int64_t typeTag() const override;
};

/// On given days of the month, 1 .. 31.
class ComOrvaneSchedulerMonthly : public ComOrvaneScheduler {
 public:
  using ComOrvaneScheduler::ComOrvaneScheduler;

  std::optional<CalendarDate> lastScheduledDateBefore(const CalendarDate& date) const override;
  std::optional<std::string> type() const override;
  int64_t typeTag() const override;

  /// Days of the month before `date`'s month (Gregorian leap years); -1 for
  /// a month outside 1 .. 12.
  static int64_t daysInMonthBefore(const CalendarDate& date);
};

/// After every wake from sleep. Observes "ORVN System powered on" on
/// `center` from construction to destruction and keeps no data.
class ComOrvaneSchedulerWake : public ComOrvaneScheduler {
 public:
  explicit ComOrvaneSchedulerWake(const Array* scheduleData,
                                  NotificationCenter& center = defaultCenter());
  ~ComOrvaneSchedulerWake() override;

  /// True when `lastRunDate` is strictly earlier than the last wake seen.
  bool isTimeToRun(const CalendarDate& lastRunDate) const override;
  std::optional<std::string> type() const override;
  int64_t typeTag() const override;
  const Array* data() const override;
  bool allowsWaitForIdle() const override;

  /// Records now as the last wake, then posts "ORVN Tolvern run time" on the
  /// same center (its observers run inside this call).
  void boxDidWakeFromSleep(const Notification& notification);

  const std::optional<CalendarDate>& lastWakeDate() const { return lastWakeDate_; }

 private:
  NotificationCenter& center_;
  std::optional<CalendarDate> lastWakeDate_;
};

}  // namespace tolvern
