#include "tool/job_commands.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "jobs/job_controller.h"
#include "jobs/run_recovery.h"
#include "jobs/run_state.h"
#include "platform/clock.h"
#include "platform/distributed_lock.h"
#include "platform/distributed_notification_center.h"
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_context.h"
#include "platform/signal_dispositions.h"

namespace tolvern {
namespace {

// -X waits in slices of one second while jobs run; -x in slices of two,
// posting the UI update after each.
constexpr double kRunAllSliceSeconds = 1.0;
constexpr double kRunOneSliceSeconds = 2.0;

constexpr int kInterruptSignals[] = {SIGINT, SIGQUIT, SIGILL, SIGFPE,
                                     SIGBUS, SIGSEGV, SIGSYS, SIGTERM};

// The run lock as the interrupt handler sees it: set only while the lock is
// held, with the interrupt signals blocked around every change.
DistributedLock* volatile gHeldRunLock = nullptr;

void interruptHandler(int) {
  if (DistributedLock* lock = gHeldRunLock) lock->unlockFromSignalHandler();
  _exit(255);
}

// Closing the terminal of an ordinary user who started the set-user-ID tool
// ends the run as SIGTERM would, instead of leaving the lock behind.
bool hangUpInterrupts() { return processContext().realUserIdAtStart != 0; }

void installInterruptHandler() {
  struct sigaction action = {};
  action.sa_handler = interruptHandler;
  sigfillset(&action.sa_mask);
  for (int sig : kInterruptSignals) setSignalAction(sig, action);
  if (hangUpInterrupts()) setSignalAction(SIGHUP, action);
}

// Blocks the interrupt signals for its lifetime, so that the lock and the
// handler's view of it change together.
class InterruptsBlocked {
 public:
  InterruptsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kInterruptSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t saved_;
};

bool tryRunLock(DistributedLock& lock, std::string* error) {
  InterruptsBlocked blocked;
  if (!lock.tryLock(error)) return false;
  gHeldRunLock = &lock;
  return true;
}

void releaseRunLock(DistributedLock& lock) {
  InterruptsBlocked blocked;
  gHeldRunLock = nullptr;
  lock.unlock();
}

// The date of the lock just taken. An entry that vanished at once (another
// root process removed it) gives the lock back, so no handler is left
// pointing at it.
std::optional<Date> dateOfTakenLock(DistributedLock& lock) {
  std::optional<Date> date = lock.lockDate();
  if (!date) {
    logMessage("The run lock %s vanished as it was taken", lock.path().c_str());
    releaseRunLock(lock);
  }
  return date;
}

// Takes the run lock, breaking one whose holder has ended, or one that is
// more than a day away from now in either direction. Returns the lock's date as taken, or absent when another
// run holds it or it could not be had.
std::optional<Date> takeRunLock(DistributedLock& lock) {
  std::string error;
  if (tryRunLock(lock, &error)) return dateOfTakenLock(lock);

  std::optional<Date> heldSince = lock.lockDate();
  if (!heldSince) {
    logMessage("Cannot take the run lock %s: %s", lock.path().c_str(), error.c_str());
    return std::nullopt;
  }
  std::optional<LockHolder> holder = lock.holder();
  if (holder && DistributedLock::holderHasEnded(*holder)) {
    logMessage("Breaking the run lock %s of process %d, which has ended", lock.path().c_str(),
               static_cast<int>(holder->pid));
  } else {
    double seconds = heldSince->seconds - systemClock().now();
    long age = std::labs(static_cast<long>(std::trunc(seconds)));
    if (age <= kRunLockMaximumAgeSeconds) {
      logMessage("Another run holds the run lock %s", lock.path().c_str());
      return std::nullopt;
    }
    logMessage("Breaking the stale run lock %s", lock.path().c_str());
  }
  lock.breakLock();
  if (!tryRunLock(lock, &error)) {
    logMessage("Cannot take the run lock %s after breaking it: %s", lock.path().c_str(),
               error.c_str());
    return std::nullopt;
  }
  return dateOfTakenLock(lock);
}

// True when the jobs started since `startedBefore` include one that this run
// had not started yet; records them as started.
bool startedAnotherJob(const ComOrvaneJobController& controller, size_t startedBefore,
                       std::set<std::string>& startedInThisRun) {
  bool another = false;
  const std::vector<std::string>& started = controller.startedJobIDs();
  for (size_t i = startedBefore; i < started.size(); ++i)
    another |= startedInThisRun.insert(started[i]).second;
  return another;
}

}  // namespace

std::string readJobIDText(int fd) { return readToEnd(fd); }

bool runAllDueJobs() {
  installInterruptHandler();
  if (geteuid() != 0) return false;

  DistributedLock lock(systemPath(kRunLockPath));
  std::optional<Date> lockDate = takeRunLock(lock);
  if (!lockDate) return false;

  // What the run recorded must reach the store: a write that failed (a
  // full disk) fails the run, once the last attempt has failed too.
  bool stored = true;
  {
    ComOrvaneJobController controller;
    if (!controller.readJobsFromPrefs()) {
      releaseRunLock(lock);
      return false;
    }
    startRecordingRuns(controller, kRunnerRunAll);
    bool handledJobs = false;
    std::set<std::string> startedInThisRun;
    // A job that keeps failing without leaving a log stays due; the run ends
    // once a pass starts nothing new, so such a job cannot hold it forever.
    while (lock.lockDate() == lockDate) {
      size_t startedBefore = controller.startedJobIDs().size();
      if (!controller.runJobsThatAreDue()) break;
      while (controller.jobsCurrentlyRunning()) controller.waitForRunningJobs(kRunAllSliceSeconds);
      defaultDistributedCenter().postNotificationName(kTolvernPrefsUpdatedNotification);
      handledJobs = true;
      if (!startedAnotherJob(controller, startedBefore, startedInThisRun)) break;
    }
    if (handledJobs) {
      controller.expireOldHistoryInfo();
      stored = controller.saveHistory();
    }
  }
  releaseRunLock(lock);
  return stored;
}

bool runOneJob() {
  std::string jobID = readJobIDText(STDIN_FILENO);
  ComOrvaneJobController controller;
  if (!controller.readJobsFromPrefs()) return false;
  startRecordingRuns(controller, kRunnerRunOne);
  if (!controller.runJobID(jobID)) {
    controller.saveHistory();  // a refusal's entry
    return false;
  }

  DistributedNotificationCenter& center = defaultDistributedCenter();
  const Dictionary scrollLog{{kScrollLogNeededKey, true}};
  while (controller.jobsCurrentlyRunning()) {
    controller.waitForRunningJobs(kRunOneSliceSeconds);
    center.postNotificationName(kToolNeedsUIUpdateNotification, &scrollLog, false);
  }
  bool stored = controller.saveHistory();
  center.postNotificationName(kTolvernPrefsUpdatedNotification);
  return stored;
}

}  // namespace tolvern
