// The run loop: the one place where a thread waits.
//
// All work of a process runs on its main thread, driven by this loop: timers,
// the ends of child tasks, distributed notifications, power events and
// messages from other threads. The loop waits in ppoll(2) on its fd sources,
// its wake-up eventfd and the nearest timer deadline, then runs the handlers
// that became ready.
//
// The loop is reentrant: a handler may spin the same loop again with
// runUntilDate() or runFor() (the due-job pass does so from inside a timer
// handler while its jobs run). Inside such a nested run, the timer or fd
// source whose handler is running is not dispatched again, so a source is
// never reentered; every other source is. stop() ends the innermost run that
// is active; run() and the runUntil* calls of outer levels go on.
//
// Timers count on CLOCK_MONOTONIC by default, which stops while the machine
// sleeps; a timer that must count time asleep asks for CLOCK_BOOTTIME.
//
// Handlers may add and remove timers and sources (their own included) at any
// time. Apart from performOnLoop() and wakeUp(), a loop is used only on the
// thread that owns it.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/value.h"

namespace tolvern {

enum class TimerClock { Monotonic, Boottime };

class RunLoop;

/// Move-only handle on a timer, fd source or wake observer of a loop:
/// destroying it (or calling cancel()) removes the registration. A handle
/// must not outlive its loop; registrations on the main loop may be kept for
/// the life of the process with release().
class RunLoopRegistration {
 public:
  RunLoopRegistration() = default;
  RunLoopRegistration(RunLoopRegistration&& other) noexcept;
  RunLoopRegistration& operator=(RunLoopRegistration&& other) noexcept;
  RunLoopRegistration(const RunLoopRegistration&) = delete;
  RunLoopRegistration& operator=(const RunLoopRegistration&) = delete;
  ~RunLoopRegistration();

  /// Removes the registration now; safe from inside its own handler.
  void cancel();
  /// Keeps the registration without a handle (it lives as long as the loop).
  void release();
  /// True while the registration is in place (a one-shot timer that fired
  /// counts as gone).
  bool active() const;

 private:
  friend class RunLoop;
  RunLoopRegistration(RunLoop* loop, uint64_t id) : loop_(loop), id_(id) {}
  RunLoop* loop_ = nullptr;
  uint64_t id_ = 0;
};

class RunLoop {
 public:
  using Callback = std::function<void()>;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  /// A timer that first fires `intervalSeconds` from now and then, when
  /// `repeats`, every interval after its previous scheduled fire time
  /// (fire times missed while the loop was busy are skipped, not queued).
  /// A one-shot timer is removed after it fired.
  [[nodiscard]] RunLoopRegistration addTimer(double intervalSeconds, bool repeats,
                                             Callback callback,
                                             TimerClock clock = TimerClock::Monotonic);

  /// Calls `callback` whenever `fd` is ready for `events` (POLLIN by
  /// default); POLLHUP and POLLERR also call it, so the owner sees the end of
  /// a stream. The loop does not own `fd`; the registration must be removed
  /// before the fd is closed.
  [[nodiscard]] RunLoopRegistration addFdSource(int fd, Callback callback,
                                                short events = POLLIN);

  /// Calls `callback` every time the loop's wait returns, before anything is
  /// dispatched (for checks that must run on each wake-up, such as noticing
  /// that the machine slept).
  [[nodiscard]] RunLoopRegistration addWakeObserver(Callback callback);

  /// Queues `callback` to run on this loop's thread at its next pass and
  /// wakes the loop. Thread-safe; callbacks run in the order queued.
  void performOnLoop(Callback callback);

  /// Interrupts the current wait. Thread-safe and async-signal-safe.
  void wakeUp();

  /// Runs the loop until the wall-clock `date` is reached or stop() ends this
  /// run. The date is turned into a monotonic deadline at entry, so a change
  /// of the wall clock during the run does not move it. Returns true when
  /// stop() ended the run, false when the date was reached.
  bool runUntilDate(Date date);

  /// runUntilDate() with a deadline `seconds` from now.
  bool runFor(double seconds);

  /// Runs until stop() ends this run.
  void run();

  /// Ends the innermost active run (run(), runUntilDate(), runFor()) once the
  /// handler that called stop() returns. Without an active run it does
  /// nothing. Thread-safe: from another thread it ends the run that is
  /// innermost when the loop notices.
  void stop();

  /// Ends the active run at nesting level `depth` (1 is the outermost run,
  /// runDepth() the innermost) once control is back in it: runs nested
  /// inside it go on until they end by themselves, and the one at `depth`
  /// then returns true as if stop() had ended it. Does nothing when no run
  /// is active at that level. Only on the loop's own thread.
  void stopRunAtDepth(int depth);

  /// How many runs of this loop are active (nested) right now.
  int runDepth() const;

  /// The signal mask that is in force only while the loop waits in ppoll
  /// (the rest of the time the thread's own mask applies): a thread that
  /// blocks some signals can let them interrupt the wait, whose handlers then
  /// set flags that a wake observer reads. Absent: the thread's own mask.
  void setWaitSignalMask(std::optional<sigset_t> mask);

  /// Runs one pass: waits at most `timeoutSeconds` (0: does not wait,
  /// negative: without limit) and dispatches what is ready. For tests and
  /// for callers that drive the loop themselves.
  void runOnce(double timeoutSeconds);

 private:
  friend class RunLoopRegistration;
  struct State;
  void remove(uint64_t id);
  bool contains(uint64_t id) const;
  bool runUntil(std::optional<double> monotonicDeadline);
  std::unique_ptr<State> state_;
};

/// The loop of the process's main thread; made at first use.
RunLoop& mainRunLoop();

/// The loop of the calling thread: the main loop on the main thread, else a
/// loop of that thread's own, made at first use.
RunLoop& currentRunLoop();

/// Seconds on `clock` (CLOCK_MONOTONIC or CLOCK_BOOTTIME).
double clockSeconds(TimerClock clock);

}  // namespace tolvern
