// ComOrvaneSleepWatcher lets the daemon learn that the machine is about to
// sleep and that it has woken, as two notifications on the process's local
// center: "ORVN System will sleep" and "ORVN System powered on" (which the
// Wake schedules answer with a due-job pass). It never delays sleep for
// long and never refuses it.
//
// Over logind: the watcher subscribes to the manager's PrepareForSleep(b)
// signal (only from the bus name org.freedesktop.login1) and holds a
// "delay" inhibitor lock for "sleep". PrepareForSleep(true) posts "ORVN
// System will sleep", then closes the lock, which tells logind the watcher
// is ready; PrepareForSleep(false) takes a new lock, then posts "ORVN System
// powered on". Each post happens from its own run-loop pass (performOnLoop),
// so a due-job pass that a post starts never keeps the bus connection's
// source busy: a sleep that comes while that pass runs is still answered.
//
// As a backstop, for machines that sleep without logind telling, the watcher
// looks on every wake-up of the run loop at how far CLOCK_BOOTTIME has moved
// ahead of CLOCK_MONOTONIC (they differ by the time spent asleep): a growth
// of a second or more counts as a wake, unless logind announced this sleep
// and its own wake message is still to come.
//
// When the bus connection is lost (the bus restarted), the watcher keeps
// its lock and tries to connect again after 1, 2, 4 ... up to 60 seconds,
// only while it is disconnected.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notification_center.h"
#include "platform/run_loop.h"

namespace tolvern {

inline constexpr char kSystemWillSleepNotification[] = "ORVN System will sleep";

class ComOrvaneSleepWatcher {
 public:
  struct Options {
    /// The bus to find logind on; absent: the system bus.
    std::optional<std::string> busAddress;
    /// Seconds CLOCK_BOOTTIME is ahead of CLOCK_MONOTONIC; tests replace it.
    std::function<double()> sleptSeconds;
  };

  /// Starts watching on `loop`, posting on `center`. Without logind (no bus,
  /// or no logind on it) the watcher runs on the backstop alone; see
  /// watchingLogind().
  ComOrvaneSleepWatcher(RunLoop& loop, NotificationCenter& center, Options options);
  /// Ends the watch and closes the lock.
  ~ComOrvaneSleepWatcher();
  ComOrvaneSleepWatcher(const ComOrvaneSleepWatcher&) = delete;
  ComOrvaneSleepWatcher& operator=(const ComOrvaneSleepWatcher&) = delete;

  /// True while subscribed to logind's sleep signal.
  bool watchingLogind() const;
  /// True while a delay lock is held.
  bool holdsInhibitor() const;
  /// Why the last connection or lock attempt failed ("" when none did).
  const std::string& lastError() const;

  /// The backstop check; the watcher runs it on every loop wake-up itself.
  void checkForResume();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvern
