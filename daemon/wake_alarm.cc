/*
 * Works out the earliest instant to wake for, keeps one timer armed for it, and holds a logind
 * sleep lock while a qualifying job runs. Going to sleep and update() both end in set(), which
 * records what was armed and whether a sleep followed; the wake notice and the timer's firing both
 * reach woke(), which judges that record. jobRan() reads it too, so a run's start must be told
 * before the next update() moves the alarm to a later instant.
 */
#include "daemon/wake_alarm.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "daemon/sleep_watcher.h"
#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "jobs/scheduler.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/sd_bus_loader.h"

namespace tolvern {
namespace {

// How many days ahead a due day is looked for.
constexpr int64_t kDaysLookedAhead = 400;

// The instant local `day` begins.
std::optional<double> startOfDay(const CalendarDate& day) {
  // Built from calendar fields, since days are not always 24 hours: from 22:00 on March 8 to the
  // start of March 11 in New York is 49 hours, not 50.
  std::optional<CalendarDate> start = CalendarDate::fromLocalTime(
      static_cast<int>(day.yearOfCommonEra()), day.monthOfYear(), day.dayOfMonth());
  if (!start) return std::nullopt;
  return start->timeIntervalSinceReferenceDate();
}

}  // namespace

std::optional<double> WakeAlarm::nextWakeTime(const std::vector<ComOrvaneScheduledJob*>& jobs,
                                              double now, bool countDueJobs, bool* forDueJob) {
  std::optional<double> earliest;
  bool earliestForDueJob = false;
  auto consider = [&](double instant, bool dueJob) {
    if (earliest && instant >= *earliest) return;
    earliest = instant;
    earliestForDueJob = dueJob;
  };
  const CalendarDate today(now);
  for (ComOrvaneScheduledJob* job : jobs) {
    if (!job->wakeToRun() || !job->enabled()) continue;
    const ComOrvaneScheduler* scheduler = job->scheduler();
    if (!scheduler || !scheduler->type() || *scheduler->type() == "Wake") continue;
    const CalendarDate lastRun = job->lastRunDateMerged();
    // A job due today never reaches the day search, even uncounted; if no other job gives an
    // instant, the result is empty and set() disarms.
    if (scheduler->isTimeToRunOn(lastRun, today)) {
      if (countDueJobs) consider(now + kLeastSleepSeconds, true);
      continue;
    }
    // The last run stays fixed while the day advances: every 3 days, run on the 7th and asked on
    // the 8th, fails for the 9th and matches the 10th.
    for (int64_t d = 1; d <= kDaysLookedAhead; ++d) {
      const CalendarDate day = today.dateByAddingDays(d);
      if (!scheduler->isTimeToRunOn(lastRun, day)) continue;
      if (std::optional<double> start = startOfDay(day)) consider(*start, false);
      break;
    }
  }
  if (forDueJob) *forDueJob = earliest && earliestForDueJob;
  return earliest;
}

WakeAlarm::WakeAlarm(RunLoop& loop, NotificationCenter& center, Options options)
    : loop_(loop), center_(center), options_(std::move(options)) {
  center_.addObserver(this, [this](const Notification&) { set(true); }, kSystemWillSleepNotification);
  center_.addObserver(this, [this](const Notification&) { woke(); }, kSystemPoweredOnNotification);
}

void WakeAlarm::woke() {
  if (!setFor_ || !sleptSinceSet_) return;
  const double now = systemClock().now();
  // A wake before the instant came was not the alarm's.
  if (now + 1 < *setFor_) {
    // With the flag cleared, jobs started after this wake take no lock; the timer stays armed, and
    // the next sleep sets the flag again.
    sleptSinceSet_ = false;
    return;
  }
  // The day is that of the wake, not of the sleep: asleep at 23:58, woken at 00:03, it uses up the
  // new day's wake.
  if (setForDueJob_) dueJobWakeDay_ = CalendarDate(now).dayOfCommonEra();
}

// Both observers capture this, so they must not outlast the object.
WakeAlarm::~WakeAlarm() { center_.removeObserver(this); }

std::optional<double> WakeAlarm::armedFor() const {
  return options_.timer ? options_.timer->armedFor() : std::nullopt;
}

void WakeAlarm::report(const std::string& failure) {
  if (failure == lastReported_) return;
  lastReported_ = failure;
  logMessage({.priority = LogPriority::kWarning}, "Cannot wake the computer for its jobs: %s",
             failure.c_str());
}

void WakeAlarm::update() { set(false); }

void WakeAlarm::set(bool goingToSleep) {
  std::optional<double> instant;
  bool forDueJob = false;
  if (options_.hearsOfSleeps && options_.hearsOfSleeps()) {
    const double now = systemClock().now();
    const bool countDueJobs =
        goingToSleep && dueJobWakeDay_ != CalendarDate(now).dayOfCommonEra();
    instant = nextWakeTime(options_.jobs(), now, countDueJobs, &forDueJob);
    // Never a machine on battery: the alarm waits for a sleep on mains.
    if (instant && goingToSleep && powerSourceState() == kPowerSourceBattery) instant.reset();
  }
  if (!instant) {
    if (options_.timer) options_.timer->disarm();
    setFor_.reset();
    sleptSinceSet_ = false;
    return;
  }
  // Compared before setFor_ is overwritten below. An unchanged instant keeps the flag, so an
  // update() between the sleep and the wake notice does not lose the sleep.
  if (!goingToSleep && instant != setFor_) sleptSinceSet_ = false;
  if (goingToSleep) sleptSinceSet_ = true;
  if (!options_.timer)
    options_.timer = std::make_unique<AlarmTimer>(loop_, [this](WakeTimer::Event e) { onTimer(e); });
  std::string error;
  if (options_.timer->armedFor() != instant && !options_.timer->arm(*instant, &error)) {
    report(error);
    // Clearing setFor_ also makes a stale setForDueJob_ harmless, as woke() returns before reading
    // it.
    setFor_.reset();
    sleptSinceSet_ = false;
    return;
  }
  setFor_ = instant;
  setForDueJob_ = forDueJob;
  lastReported_.clear();
}

void WakeAlarm::onTimer(WakeTimer::Event event) {
  if (event == WakeTimer::Event::ClockChanged) {
    update();
    return;
  }
  // Its instant has come (the wake may not have been told yet): what is
  // due runs now, and the alarm is set again after that pass.
  woke();
  center_.postNotificationName(kTolvernRunTimeNotification);
}

void WakeAlarm::jobRan(const ComOrvaneScheduledJob& job, bool running) {
  if (!running) {
    // A job that was never held erases nothing, so its end cannot release the lock while another
    // held job runs.
    if (heldFor_.erase(job.jobID()) && heldFor_.empty()) inhibitor_.reset();
    return;
  }
  // setFor_ outlives the firing, so a job starting two seconds after the instant still qualifies
  // until update() replaces it.
  if (!job.wakeToRun() || !sleptSinceSet_ || !setFor_ || *setFor_ > systemClock().now()) return;
  if (powerSourceState() == kPowerSourceBattery) return;
  if (inhibitor_ || takeInhibitor(job)) heldFor_.insert(job.jobID());
}

bool WakeAlarm::takeInhibitor(const ComOrvaneScheduledJob& job) {
  // The connection can close on return, because logind ties the lock to the descriptor it hands
  // out.
  BusPtr bus;
  int r = openBus(options_.logindBus.value_or(""), &bus);
  if (r < 0) {
    report(std::string("cannot reach logind to hold the sleep: ") + strerror(-r));
    return false;
  }
  const std::string why =
      "Runs " + job.jobName().value_or("a maintenance job") + " after waking the computer for it";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  r = sdBus()->sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "Inhibit", &error, &raw, "ssss",
                                  "sleep", "Tolvern", why.c_str(), "block");
  MessagePtr reply(raw);
  int fd = -1;
  if (r >= 0) r = sdBus()->sd_bus_message_read(reply.get(), "h", &fd);
  if (r >= 0) {
    // The reply owns the fd it carries.
    inhibitor_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!inhibitor_) r = -errno;
  }
  // Failures without a bus error, such as a failed duplication, fall back to the errno text; the
  // message must be read before the error is freed.
  if (r < 0)
    report(std::string("logind would not hold the sleep: ") +
           (error.message ? error.message : strerror(-r)));
  sdBus()->sd_bus_error_free(&error);
  return r >= 0;
}

}  // namespace tolvern
