// SigWaiter turns Unix signals into ordinary calls on the thread that asked
// for them, from that thread's run loop; nothing of that thread's own work
// ever runs inside a signal handler.
//
// waitOnSignals() blocks the waited signals and an exit signal in the
// asking thread (its blocked set is replaced by exactly those) and starts a
// worker thread, the SigWaiterThread side, which installs a handler for each
// of them and sleeps in sigsuspend() with only them unblocked. The handler
// records the signal's number; the worker then posts the number to the
// asking thread's run loop (performOnLoop, which never waits) and suspends
// again. The asking thread calls the requestor with the number when its loop
// runs. Between two suspends the worker blocks the signals, so a signal that
// arrives meanwhile stays pending for the next one; two arrivals of the same
// signal before it is taken count as one.
//
// The exit signal ends the wait: stopSignalWait() sends it to the worker
// thread itself (so no other thread of the process can take it), the worker
// reports it and gives every waited signal and the exit
// signal back its default action, and the asking side, when its loop
// delivers that last report, puts its blocked set back as it was before the
// wait. The exit signal is never passed to the requestor.
//
// Start-up is ordered: waitOnSignals() returns only once the worker has
// installed its handlers. Threads that existed before the wait do not block
// the signals (a signal taken by one of them is seen by the worker only when
// it next wakes), so a process starts its wait before its other threads.
// Child processes started from the asking thread inherit its blocked set;
// platform/task gives them an empty one.
//
// SIGCHLD is never touched here: its default action keeps children
// waitable, which the job supervision needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvern {

class RunLoop;

/// The worker side: the body of the worker thread.
class SigWaiterThread {
 public:
  /// What the worker needs from the asking side.
  struct Startup {
    std::vector<int> signals;
    int exitSig = 0;
    /// Called from the worker thread with each caught signal; must not wait.
    std::function<void(int)> report;
    /// Called once the handlers are in place.
    std::function<void()> ready;
  };

  /// A shared worker object; nothing uses it.
  static SigWaiterThread& sigWaiterThread();

  /// Installs the handlers, reports ready, then suspends and reports each
  /// caught signal until the exit signal came; gives the signals their
  /// default actions back and returns.
  void startSigWait(const Startup& startup);
};

class SigWaiter {
 public:
  /// Performed on the asking thread with each waited signal's number.
  using Requestor = std::function<void(int signalNumber)>;

  SigWaiter();
  /// Ends an active wait first (without running the loop): the worker is
  /// stopped and joined and the blocked set put back.
  ~SigWaiter();
  SigWaiter(const SigWaiter&) = delete;
  SigWaiter& operator=(const SigWaiter&) = delete;

  /// A shared signal waiter, made at first use and kept for the life of the
  /// process.
  static SigWaiter& sigWaiter();

  /// Starts a wait for `signals` with `exitSig` as the exit signal, calling
  /// `requestor` on this thread's run loop; returns once the worker is
  /// ready. Does nothing while a wait is active.
  void waitOnSignals(const std::vector<int>& signals, Requestor requestor, int exitSig);
  /// The same with SIGUSR1 as the exit signal.
  void waitOnSignals(const std::vector<int>& signals, Requestor requestor);

  /// While a wait is active, sends the exit signal to the worker and
  /// returns at once; the wait ends when the asking loop delivers the
  /// worker's last report. Otherwise does nothing.
  void stopSignalWait();

  /// Ends an active wait at once, for a caller that will not run its loop
  /// again (the daemon's stop): stopSignalWait(), then waits for the worker
  /// to end and does the asking side's cleanup here. When it returns the
  /// signals have their default actions and the blocked set is back.
  void finishSignalWait();

  /// True while a wait is active.
  bool handlingSignals() const;

 private:
  struct Wait;
  void sigReceived(int signalNumber);
  void cleanupAndFinish();

  std::unique_ptr<Wait> wait_;
  mutable std::mutex handlingSignalsLock_;
  bool handlingSignals_ = false;
  uint64_t generations_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvern
