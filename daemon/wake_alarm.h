// The daemon's wake alarm: wakes the machine from sleep, on mains power,
// for the jobs that ask for it ("wakeToRun", jobs/scheduled_job.h), runs
// what is due, and leaves the machine to go back to sleep by its own
// settings.
//
// When: for each enabled job that asks, with a schedule by days (Interval,
// Weekly, Monthly; a Wake job has no day), the start (local midnight) of
// the next day its schedule calls for a run; the earliest of these. A job
// that is due already (held back while the person used the machine, or on
// battery) counts only when the machine goes to sleep, kLeastSleepSeconds
// after that, and for one such wake a day: a job that cannot run (its idle
// rule unmet after the wake, a program that will not start) does not wake
// the machine at every sleep all night.
//
// The alarm (platform/wake_timer.h, one timer) is set only while the daemon
// hears of every sleep from logind beforehand (the sleep watcher's delay
// lock holds each sleep until "ORVN System will sleep" is answered), since
// only then can it be cancelled in time: at each sleep it is set again, and
// cancelled on battery power, so a machine on battery is never woken. It is
// set again after each pass (update()), so it follows each run and change
// of the list. While the machine is awake its firing at the due day's start
// only brings a pass forward.
//
// After a sleep, once the instant it was set for has come (the alarm woke
// the machine, or the machine woke by itself after it), a job that asks and
// starts on mains power is held from sleep while it runs: a "sleep" block
// inhibitor of logind, taken when it starts and closed at its end, so an
// idle session's own suspend waits for it. At no other time is anything
// held: a person's own sleep is never refused.
//
// Without a job that asks, nothing is made: no timer, no bus connection.
// Failures (no alarm timer in the kernel, no logind) are logged once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/unique_fd.h"
#include "platform/wake_timer.h"

namespace tolvern {

class ComOrvaneScheduledJob;

class WakeAlarm {
 public:
  /// How long after the machine went to sleep a job due already wakes it.
  static constexpr double kLeastSleepSeconds = 300;

  struct Options {
    /// The jobs of the daemon's list, as they are now.
    std::function<std::vector<ComOrvaneScheduledJob*>()> jobs;
    /// Whether every sleep is told beforehand (the sleep watcher watches
    /// logind).
    std::function<bool()> hearsOfSleeps;
    /// The timer; none: an AlarmTimer on the loop.
    std::unique_ptr<WakeTimer> timer;
    /// The bus logind is on; none: the system bus.
    std::optional<std::string> logindBus;
  };

  /// Observes "ORVN System will sleep" on `center`; sets nothing yet.
  WakeAlarm(RunLoop& loop, NotificationCenter& center, Options options);
  ~WakeAlarm();
  WakeAlarm(const WakeAlarm&) = delete;
  WakeAlarm& operator=(const WakeAlarm&) = delete;

  /// Sets the alarm for the jobs as they are now, or cancels it.
  void update();
  /// A job of the list started (running) or ended.
  void jobRan(const ComOrvaneScheduledJob& job, bool running);

  /// When the alarm is set for (seconds since the reference instant).
  std::optional<double> armedFor() const;
  bool holdsInhibitor() const { return static_cast<bool>(inhibitor_); }

  /// The instant to wake for `jobs` at `now`: see the top of this file;
  /// `countDueJobs` counts the jobs that are due already (at now +
  /// kLeastSleepSeconds), and *forDueJob then tells whether the instant is
  /// theirs.
  static std::optional<double> nextWakeTime(const std::vector<ComOrvaneScheduledJob*>& jobs,
                                            double now, bool countDueJobs,
                                            bool* forDueJob = nullptr);

 private:
  void set(bool goingToSleep);
  void onTimer(WakeTimer::Event event);
  /// The machine woke, or the alarm's instant came.
  void woke();
  bool takeInhibitor(const ComOrvaneScheduledJob& job);
  void report(const std::string& failure);

  RunLoop& loop_;
  NotificationCenter& center_;
  Options options_;
  /// The instant the alarm was last set for, kept until it is set again.
  std::optional<double> setFor_;
  /// A sleep came since it was set.
  bool sleptSinceSet_ = false;
  /// The instant set is for jobs due already.
  bool setForDueJob_ = false;
  /// The local day (CalendarDate::dayOfCommonEra) of the last wake for
  /// jobs due already.
  std::optional<int64_t> dueJobWakeDay_;
  std::set<std::string> heldFor_;  ///< the running jobs the inhibitor holds the sleep for
  UniqueFd inhibitor_;
  std::string lastReported_;
};

}  // namespace tolvern
