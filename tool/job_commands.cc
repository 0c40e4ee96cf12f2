#include "tool/job_commands.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "jobs/job_controller.h"
#include "jobs/run_journal.h"
#include "jobs/run_recovery.h"
#include "jobs/run_state.h"
#include "jobs/stop_requests.h"
#include "platform/clock.h"
#include "platform/distributed_lock.h"
#include "platform/distributed_notification_center.h"
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_context.h"
#include "platform/run_loop.h"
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

// The runs of `jobID` that go on now: no end recorded, their runner alive.
// Absent when the journal cannot be read (logged).
std::optional<std::vector<RunStart>> runsGoingOn(const RunJournal& journal,
                                                 const std::string& jobID) {
  std::string error;
  std::optional<RunJournal::Exclusive> exclusive = journal.lockExclusively(&error);
  std::optional<std::vector<RunRecord>> runs;
  if (exclusive) runs = exclusive->read(&error);
  if (!runs) {
    logMessage("Cannot read the journal of runs: %s", error.c_str());
    return std::nullopt;
  }
  std::vector<RunStart> going;
  for (const RunRecord& run : *runs)
    if (!run.end && run.start.jobID == jobID && exclusive->runnerIsAlive(run.start.runnerID))
      going.push_back(run.start);
  return going;
}

// Whether the inotify events waiting on `watch` name the file `name`. All of
// them are read.
bool eventsName(int watch, const std::string& name) {
  alignas(struct inotify_event) char buffer[4096];
  bool named = false;
  ssize_t n;
  while ((n = read(watch, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) named = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return named;
}

// Waits until none of `runs` goes on any more, or `seconds` have passed;
// woken by each write or replacement of the journal (a run's end is
// appended to it), and every second to see whether a runner went. Only the
// journal's own events count: reading it takes its lock file, which would
// otherwise wake the wait at once, again and again. True when none goes on.
bool waitForRunsToEnd(const RunJournal& journal, const std::vector<RunStart>& runs,
                      double seconds) {
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const size_t slash = journal.path().rfind('/');
  const std::string folder = journal.path().substr(0, slash);
  const std::string name = journal.path().substr(slash + 1);
  if (watch) inotify_add_watch(watch.get(), folder.c_str(), IN_MODIFY | IN_MOVED_TO);
  const double deadline = clockSeconds(TimerClock::Monotonic) + seconds;
  double nextLook = 0;
  for (;;) {
    const double now = clockSeconds(TimerClock::Monotonic);
    if (now >= nextLook) {
      std::optional<std::vector<RunStart>> going = runsGoingOn(journal, runs.front().jobID);
      if (!going) return false;
      bool anyLeft = std::any_of(runs.begin(), runs.end(), [&](const RunStart& run) {
        return std::any_of(going->begin(), going->end(),
                           [&](const RunStart& g) { return g.runID == run.runID; });
      });
      if (!anyLeft) return true;
      nextLook = now + 1;
    }
    if (now >= deadline) return false;
    const double wait = std::min(deadline, nextLook) - now;
    struct pollfd pfd = {watch ? watch.get() : -1, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(wait * 1000) + 1) > 0 && eventsName(watch.get(), name))
      nextLook = 0;
  }
}

// The job's name as stored, for the log; its id when it is not stored.
std::string jobNameOf(const std::string& jobID) {
  ComOrvaneJobController controller;
  if (controller.readJobsFromPrefs())
    if (ComOrvaneScheduledJob* job = controller.jobID(jobID); job && job->jobName())
      return *job->jobName();
  return jobID;
}

}  // namespace

std::string readJobIDText(int fd) { return readToEnd(fd); }

bool stopOneJob() {
  const std::string jobID = readJobIDText(STDIN_FILENO);
  if (geteuid() != 0) return false;
  RunJournal journal(RunJournal::defaultPath());
  std::optional<std::vector<RunStart>> runs = runsGoingOn(journal, jobID);
  if (!runs) return false;
  const std::string name = jobNameOf(jobID);
  if (runs->empty()) {
    logMessage({.jobId = jobID, .jobName = name}, "Job %s is not running", name.c_str());
    return false;
  }
  const uid_t requester = processContext().realUserIdAtStart;
  bool asked = true;
  for (const RunStart& run : *runs) {
    std::string error;
    if (requestStop(run.runID, requester, &error)) {
      logMessage({.priority = LogPriority::kInfo, .jobId = jobID, .jobName = name},
                 "Asking process %d to stop job %s", static_cast<int>(run.runnerPid), name.c_str());
    } else {
      logMessage({.jobId = jobID, .jobName = name}, "Cannot ask for job %s to stop: %s",
                 name.c_str(), error.c_str());
      asked = false;
    }
  }
  const bool ended = asked && waitForRunsToEnd(journal, *runs, kStopWaitSeconds);
  for (const RunStart& run : *runs) withdrawStopRequest(run.runID);
  if (!asked) return false;
  if (!ended) {
    logMessage({.jobId = jobID, .jobName = name},
               "Job %s was asked to stop but is still running after %.0f seconds", name.c_str(),
               kStopWaitSeconds);
    return false;
  }
  logMessage({.priority = LogPriority::kInfo, .jobId = jobID, .jobName = name},
             "Job %s has stopped", name.c_str());
  return true;
}

// The retries of the runs that failed in this run: each waited for (asleep
// in the run loop) until its time, then one pass for what is due then. A
// retry the pass did not start (held back on battery or for the user, or
// refused) is dropped: one run of -X does not wait for the conditions, and
// the job waits for its next scheduled day. True when a pass handled a job.
static bool runRetries(ComOrvaneJobController& controller, const DistributedLock& lock,
                       const std::optional<Date>& lockDate) {
  bool handled = false;
  while (lock.lockDate() == lockDate) {
    std::optional<double> at = controller.nextRetryDate();
    if (!at) break;
    const double wait = *at - systemClock().now();
    if (wait > 0) currentRunLoop().runFor(wait);
    const double passStart = systemClock().now();
    if (passStart < *at) continue;  // woken early
    if (controller.runJobsThatAreDue()) handled = true;
    while (controller.jobsCurrentlyRunning()) {
      controller.waitForRunningJobs(controller.secondsUntilNextCheck(kRunAllSliceSeconds));
      controller.enforceTimeLimits();
    }
    defaultDistributedCenter().postNotificationName(kTolvernPrefsUpdatedNotification);
    controller.dropRetriesDueBy(passStart);
  }
  return handled;
}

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
      while (controller.jobsCurrentlyRunning()) {
        controller.waitForRunningJobs(controller.secondsUntilNextCheck(kRunAllSliceSeconds));
        controller.enforceTimeLimits();
      }
      defaultDistributedCenter().postNotificationName(kTolvernPrefsUpdatedNotification);
      handledJobs = true;
      if (!startedAnotherJob(controller, startedBefore, startedInThisRun)) break;
    }
    handledJobs |= runRetries(controller, lock, lockDate);
    if (handledJobs) {
      controller.expireOldHistoryInfo();
      stored = controller.saveRunRecords();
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
    // A run now keeps to its time limit too.
    controller.waitForRunningJobs(controller.secondsUntilNextCheck(kRunOneSliceSeconds));
    controller.enforceTimeLimits();
    center.postNotificationName(kToolNeedsUIUpdateNotification, &scrollLog, false);
  }
  bool stored = controller.saveRunRecords();
  center.postNotificationName(kTolvernPrefsUpdatedNotification);
  return stored;
}

}  // namespace tolvern
