#include "platform/wake_timer.h"

#include <errno.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/calendar_date.h"

namespace tolvern {

AlarmTimer::AlarmTimer(RunLoop& loop, std::function<void(Event)> handler)
    : loop_(loop), handler_(std::move(handler)) {}

AlarmTimer::~AlarmTimer() { disarm(); }

bool AlarmTimer::arm(double wallSeconds, std::string* error) {
  if (!fd_) {
    fd_.reset(timerfd_create(CLOCK_REALTIME_ALARM, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd_) {
      *error = std::string("no wake alarm (a timer on CLOCK_REALTIME_ALARM): ") + strerror(errno);
      return false;
    }
    watch_ = loop_.addFdSource(fd_.get(), [this] { onReadable(); });
  }
  const double unix = wallSeconds + kReferenceInstantUnixSeconds;
  struct itimerspec expiry = {};
  // (No floor(): the tool loads no maths library. Instants before 1970
  // are no instants to wake for: they come at once.)
  expiry.it_value.tv_sec = unix > 0 ? static_cast<time_t>(unix) : 0;
  expiry.it_value.tv_nsec = unix > 0 ? static_cast<long>((unix - static_cast<double>(expiry.it_value.tv_sec)) * 1e9) : 0;
  // An instant of 0 would disarm it: the earliest is one nanosecond.
  if (expiry.it_value.tv_sec <= 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
  if (timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr) != 0) {
    *error = std::string("cannot set the wake alarm: ") + strerror(errno);
    disarm();
    return false;
  }
  armedFor_ = wallSeconds;
  return true;
}

void AlarmTimer::disarm() {
  watch_.cancel();
  fd_.reset();
  armedFor_.reset();
}

void AlarmTimer::onReadable() {
  uint64_t expirations = 0;
  ssize_t n = read(fd_.get(), &expirations, sizeof expirations);
  if (n < 0 && errno == ECANCELED) {
    // The wall clock was set: the owner may want another instant now.
    if (handler_) handler_(Event::ClockChanged);
    return;
  }
  if (n != static_cast<ssize_t>(sizeof expirations)) return;
  disarm();
  if (handler_) handler_(Event::Fired);
}

}  // namespace tolvern
