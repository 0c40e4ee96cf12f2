/*
 * Catches chosen signals on a worker thread and passes each one to a requestor on the run loop of
 * the thread that began the wait. The starting thread blocks the signals, and the worker inherits
 * that mask and opens them only inside sigsuspend. There the handler merely sets flags, which the
 * worker then turns into reports. An extra exit signal ends the worker's loop, and its report
 * leads back to the cleanup that joins the worker and restores the mask. One wait runs at a time
 * per waiter, guarded by handlingSignals_.
 */
#include "daemon/sig_waiter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "platform/run_loop.h"
#include "platform/signal_dispositions.h"

namespace tolvern {
namespace {

// Shared by the handler and the worker: which signals were caught since the
// worker last looked, and whether any was.
volatile sig_atomic_t gCaughtFlag = 0;
// Indexed by signal number. A signal caught twice before the worker looks is reported once.
volatile sig_atomic_t gCaughtSignals[NSIG] = {};

void sigWaiterHandler(int signalNumber, siginfo_t*, void*) {
  if (signalNumber > 0 && signalNumber < NSIG) gCaughtSignals[signalNumber] = 1;
  gCaughtFlag = 1;
}

std::vector<int> withExitSignal(const std::vector<int>& signals, int exitSig) {
  std::vector<int> all = signals;
  all.push_back(exitSig);
  return all;
}

}  // namespace

// ---- SigWaiterThread -----------------------------------------------------------

SigWaiterThread& SigWaiterThread::sigWaiterThread() {
  static SigWaiterThread shared;
  return shared;
}

void SigWaiterThread::startSigWait(const Startup& startup) {
  std::vector<int> all = withExitSignal(startup.signals, startup.exitSig);
  sigset_t waitSignals;
  sigset_t suspendSignals;
  sigemptyset(&waitSignals);
  sigfillset(&suspendSignals);
  for (int sig : all) {
    // While the worker sleeps, everything except the awaited signals is blocked, so nothing else
    // wakes it through a handler.
    sigdelset(&suspendSignals, sig);
    sigaddset(&waitSignals, sig);
  }
  struct sigaction action = {};
  action.sa_sigaction = sigWaiterHandler;
  action.sa_mask = waitSignals;
  action.sa_flags = SA_SIGINFO;
  for (int sig : all) setSignalAction(sig, action);
  startup.ready();

  bool exiting = false;
  while (!exiting) {
    // Clearing here loses nothing: the awaited signals are blocked outside sigsuspend, so one
    // arriving now stays pending until the next call.
    gCaughtFlag = 0;
    sigsuspend(&suspendSignals);
    if (!gCaughtFlag) continue;
    // Report in the order of the list, the exit signal last.
    for (int sig : all) {
      if (!gCaughtSignals[sig]) continue;
      // Cleared before reporting, so an exit signal that is also in the caller's list, as in
      // {SIGINT, SIGUSR1} plus SIGUSR1, is reported once.
      gCaughtSignals[sig] = 0;
      startup.report(sig);
      if (sig == startup.exitSig) exiting = true;
    }
  }

  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig : all) setSignalAction(sig, defaults);
}

// ---- SigWaiter --------------------------------------------------------------------

struct SigWaiter::Wait {
  Requestor requestor;
  std::vector<int> signals;
  int exitSig = 0;
  sigset_t originalMask;
  std::thread worker;
  // Keeps a second stop, or the destructor, from signalling the worker again.
  bool exitSent = false;
  uint64_t generation = 0;
};

SigWaiter::SigWaiter() : alive_(std::make_shared<bool>(true)) {}

SigWaiter::~SigWaiter() {
  *alive_ = false;
  if (!wait_) return;
  if (!wait_->exitSent) pthread_kill(wait_->worker.native_handle(), wait_->exitSig);
  if (wait_->worker.joinable()) wait_->worker.join();
  pthread_sigmask(SIG_SETMASK, &wait_->originalMask, nullptr);
}

SigWaiter& SigWaiter::sigWaiter() {
  // Never deleted, so no destructor joins the worker at program exit.
  static SigWaiter* shared = new SigWaiter;
  return *shared;
}

void SigWaiter::waitOnSignals(const std::vector<int>& signals, Requestor requestor) {
  waitOnSignals(signals, std::move(requestor), SIGUSR1);
}

void SigWaiter::waitOnSignals(const std::vector<int>& signals, Requestor requestor, int exitSig) {
  {
    std::lock_guard<std::mutex> lock(handlingSignalsLock_);
    // A call during a running wait is ignored and its requestor dropped.
    if (handlingSignals_) return;
    handlingSignals_ = true;
  }
  auto wait = std::make_unique<Wait>();
  wait->requestor = std::move(requestor);
  wait->signals = signals;
  wait->exitSig = exitSig;
  wait->generation = ++generations_;

  pthread_sigmask(SIG_SETMASK, nullptr, &wait->originalMask);
  sigset_t waitSignals;
  sigemptyset(&waitSignals);
  for (int sig : withExitSignal(signals, exitSig)) sigaddset(&waitSignals, sig);
  // From here on the signals stay pending for this thread, and the worker
  // started below inherits the same blocked set.
  pthread_sigmask(SIG_SETMASK, &waitSignals, nullptr);

  std::mutex startupLock;
  std::condition_variable startupDone;
  bool ready = false;
  RunLoop* loop = &currentRunLoop();
  std::shared_ptr<bool> alive = alive_;
  SigWaiterThread::Startup startup;
  startup.signals = signals;
  startup.exitSig = exitSig;
  uint64_t generation = wait->generation;
  // Runs on the worker and only posts to the caller's loop. The shared alive flag is tested first,
  // since the waiter may be gone by then.
  startup.report = [loop, alive, this, generation](int sig) {
    loop->performOnLoop([alive, this, generation, sig] {
      // A report of a wait that has ended since is dropped.
      if (*alive && wait_ && wait_->generation == generation) sigReceived(sig);
    });
  };
  // Captures locals by reference, which works because this function waits below until ready has
  // been called.
  startup.ready = [&] {
    std::lock_guard<std::mutex> lock(startupLock);
    ready = true;
    startupDone.notify_one();
  };
  wait->worker = std::thread([startup] { SigWaiterThread::sigWaiterThread().startSigWait(startup); });
  std::unique_lock<std::mutex> lock(startupLock);
  startupDone.wait(lock, [&] { return ready; });
  wait_ = std::move(wait);
}

// Returns without waiting: the wait ends later, when the exit signal's report reaches sigReceived
// on the loop.
void SigWaiter::stopSignalWait() {
  if (!handlingSignals() || !wait_ || wait_->exitSent) return;
  wait_->exitSent = true;
  pthread_kill(wait_->worker.native_handle(), wait_->exitSig);
}

// Ends the wait before returning. The exit report still queued on the loop is then dropped by the
// generation check.
void SigWaiter::finishSignalWait() {
  if (!handlingSignals() || !wait_) return;
  stopSignalWait();
  cleanupAndFinish();
}

bool SigWaiter::handlingSignals() const {
  std::lock_guard<std::mutex> lock(handlingSignalsLock_);
  return handlingSignals_;
}

void SigWaiter::sigReceived(int signalNumber) {
  if (!wait_) return;
  if (signalNumber == wait_->exitSig) {
    cleanupAndFinish();
    return;
  }
  // Copied because the requestor may finish the wait, destroying the stored one while it runs.
  Requestor requestor = wait_->requestor;
  requestor(signalNumber);
}

void SigWaiter::cleanupAndFinish() {
  // The worker has reported its last signal and is giving the signals their
  // default actions back: let it finish before they are unblocked here, so
  // none that is pending reaches its handler on this thread.
  if (wait_->worker.joinable()) wait_->worker.join();
  pthread_sigmask(SIG_SETMASK, &wait_->originalMask, nullptr);
  wait_.reset();
  std::lock_guard<std::mutex> lock(handlingSignalsLock_);
  handlingSignals_ = false;
}

}  // namespace tolvern
