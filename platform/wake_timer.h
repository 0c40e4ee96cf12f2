// A timer that wakes the machine from sleep: a timerfd on
// CLOCK_REALTIME_ALARM (root's, with CAP_WAKE_ALARM), set for an instant of
// the wall clock, which the kernel brings the machine out of suspend for.
// It fires on the run loop; a change of the wall clock (TFD_TIMER_CANCEL_ON_SET)
// is reported too, so its owner can set it again.
//
// The timerfd exists only while the timer is set (the kernel goes on
// showing a cancelled alarm timer's old expiry in its fdinfo): so a look at
// /proc/<pid>/fdinfo tells whether, and for when, the machine will be woken.
//
// WakeTimer is the seam: the daemon's wake alarm (daemon/wake_alarm.h)
// works on one, tests give it a fake that records what it was set to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/run_loop.h"
#include "platform/unique_fd.h"

namespace tolvern {

class WakeTimer {
 public:
  enum class Event { Fired, ClockChanged };
  virtual ~WakeTimer() = default;
  /// Sets the timer for `wallSeconds` (seconds since the reference instant,
  /// as Clock::now() counts); false with *error when it cannot be.
  virtual bool arm(double wallSeconds, std::string* error) = 0;
  virtual void disarm() = 0;
  /// When it is set; none while disarmed.
  virtual std::optional<double> armedFor() const = 0;
};

/// The real one. Its handler runs on `loop`.
class AlarmTimer : public WakeTimer {
 public:
  AlarmTimer(RunLoop& loop, std::function<void(Event)> handler);
  ~AlarmTimer() override;
  AlarmTimer(const AlarmTimer&) = delete;
  AlarmTimer& operator=(const AlarmTimer&) = delete;

  /// False, with *error, also when the kernel gives no wake alarm (no
  /// CAP_WAKE_ALARM, no alarm timers).
  bool arm(double wallSeconds, std::string* error) override;
  void disarm() override;
  std::optional<double> armedFor() const override { return armedFor_; }
  /// The timerfd while set; -1 otherwise.
  int fd() const { return fd_ ? fd_.get() : -1; }

 private:
  void onReadable();

  RunLoop& loop_;
  std::function<void(Event)> handler_;
  UniqueFd fd_;
  RunLoopRegistration watch_;
  std::optional<double> armedFor_;
};

}  // namespace tolvern
