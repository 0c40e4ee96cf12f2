// The life of the daemon: start, serve, stop.
#include "daemon/tolvern_daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "daemon/daemon_control.h"
#include "daemon/sig_waiter.h"
#include "daemon/sleep_watcher.h"
#include "daemon/wake_alarm.h"
#include "jobs/job_controller.h"
#include "jobs/run_recovery.h"
#include "jobs/run_state.h"
#include "jobs/probes.h"
#include "jobs/scheduler.h"
#include "platform/bus_service.h"
#include "platform/distributed_notification_center.h"
#include "platform/idle_source_input.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/signal_dispositions.h"

namespace tolvern {
namespace {

// The signals that reach the daemon only through the signal waiter, and
// the one that ends the wait.
const std::vector<int> kWaitedSignals = {SIGHUP, SIGTERM, SIGABRT, SIGINT, SIGQUIT};
// Must stay out of kIgnoredSignals: ignoreSignals() runs after the waiter has installed its
// handlers, and ignoring this signal would undo its handler, so finishSignalWait() would wait for
// a worker that is never told to end. SIGUSR1, the waiter's default, is in that list.
constexpr int kWaiterExitSignal = SIGUSR2;

// Ignored while the daemon serves. SIGCHLD keeps its default action (which
// ignores it as well): ignoring it outright would make the kernel reap the
// jobs before their exit status could be read.
constexpr int kIgnoredSignals[] = {SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE,
                                   SIGTRAP, SIGUSR1,   SIGTTIN, SIGTTOU};

// Given their default action back by the stop.
constexpr int kRestoredSignals[] = {SIGBUS,  SIGFPE,    SIGILL,  SIGSEGV, SIGSYS, SIGXCPU,
                                    SIGXFSZ, SIGALRM,   SIGVTALRM, SIGPROF, SIGPIPE, SIGTRAP,
                                    SIGUSR1, SIGTTIN,   SIGTTOU, SIGCHLD};

void ignoreSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  for (int sig : kIgnoredSignals) setSignalAction(sig, action);
}

// The waited signals and the exit signal are not in kRestoredSignals because the waiter's worker
// gives them their default action back itself. The blocked set is emptied as well, whatever it was
// before the daemon started.
void restoreSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int sig : kRestoredSignals) setSignalAction(sig, action);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

ComOrvaneTolvernDaemon::ComOrvaneTolvernDaemon() = default;

ComOrvaneTolvernDaemon::~ComOrvaneTolvernDaemon() { stopDaemon(false); }

bool ComOrvaneTolvernDaemon::runDaemon() {
  logMessage({.event = LogEvent::kDaemonStarted}, "Starting Tolvern daemon");
  bool result = startDaemon();
  logMessage("Tolvern daemon exiting");
  return result;
}

// Blocks until stopDaemon() ends the loop. A refused start returns before the controller, the
// services and the signal waiter are made, so stopDaemon() must cope with each of them being null.
bool ComOrvaneTolvernDaemon::startDaemon() {
  // One malloc arena: the daemon's other threads (the signal waiter, the
  // store's closer) allocate little, and an arena of their own would stay
  // with the daemon for good.
  mallopt(M_ARENA_MAX, 1);
  running_ = true;
  restarting_ = false;
  if (!startupCheck()) return false;

  Preferences::shared().synchronize();
  jobController_ = std::make_shared<ComOrvaneJobController>();
  jobController_->readJobsFromPrefs();
  jobController_->saveJobsToPrefs();
  startRecordingRuns(*jobController_, kRunnerDaemon);

  registerObservers();
  startControlService();
  RunLoop& loop = mainRunLoop();
  daemonTimer_ = loop.addTimer(kDaemonTimerInterval, true, [this] { runDueJobs(); },
                               TimerClock::Boottime);
  sleepWatcher_ = std::make_unique<ComOrvaneSleepWatcher>(loop, defaultCenter(),
                                                          ComOrvaneSleepWatcher::Options{});
  if (!sleepWatcher_->watchingLogind())
    logMessage({.priority = LogPriority::kWarning},
               "Not watching logind for sleep (%s); wakes are told by the clocks alone",
               sleepWatcher_->lastError().c_str());
  // Needs jobController_ to exist already, as it sets the controller's run observer.
  startWakeAlarm();
  startInputWatch();
  sigWaiter_ = std::make_unique<SigWaiter>();
  // The requestor runs from this thread's loop, so a signal caught during the rest of the start is
  // kept and acted on once the loop runs.
  sigWaiter_->waitOnSignals(kWaitedSignals, [this](int sig) { threadGotSignal(sig); },
                            kWaiterExitSignal);
  ignoreSignals();
  defaultDistributedCenter().postNotificationName(kUIUpdateNeededNotification);

  runDueJobs();
  // The first pass can itself stop the daemon, for instance when the PID file was taken over.
  // stopDaemon() has then already made its call to end the loop and would not make another, so the
  // loop must not be entered.
  if (running_) loop.run();
  return true;
}

void ComOrvaneTolvernDaemon::stopDaemon(bool unregister) {
  if (!running_) return;
  // Cleared before anything else, so that a second request during the stop, or the destructor
  // after it, returns at once.
  running_ = false;
  logMessage("Stopping Tolvern daemon");
  defaultCenter().removeObserver(this);
  Preferences::shared().synchronize();
  defaultDistributedCenter().removeObserver(this);
  controlService_.reset();
  daemonTimer_.cancel();
  retryTimer_.cancel();
  wakeAlarm_.reset();
  sleepWatcher_.reset();
  // The source was built on the watcher that the probes handed out, so it goes before they are
  // told to stop watching.
  inputSource_.reset();
  realSystemProbes().stopWatchingInput();
  runJobLock_ = true;  // a pass under way keeps it until it ends
  if (jobController_) {
    jobController_->stopRunningJobs();
    jobController_.reset();
  }
  // Done while the signal waiter is still up, so a SIGTERM that the switch-off brings to this
  // process is caught and does not cut the stop short.
  if (unregister) setTolvernState(false);
  mainRunLoop().stop();
  // Comes before restoreSignals() because it puts back the blocked set from before the wait; in
  // the other order that older set would replace the empty one.
  if (sigWaiter_) sigWaiter_->finishSignalWait();
  restoreSignals();
  daemonLockDate_.reset();
  cleanPIDFile(true);
  logMessage({.event = LogEvent::kDaemonStopped}, "Tolvern daemon stopped");
  defaultDistributedCenter().postNotificationName(kUIUpdateNeededNotification);
}

void ComOrvaneTolvernDaemon::registerObservers() {
  NotificationCenter& local = defaultCenter();
  DistributedNotificationCenter& bus = defaultDistributedCenter();
  bus.setReconnectWhenLost(true);
  // Posts on the local center come from this process and are obeyed directly. Those from the bus
  // go through obeyFromBus(), which looks at the sender first. All are registered under this, so
  // one removeObserver(this) on each center drops them.
  local.addObserver(this, [this](const Notification&) { runJobsHandler(); },
                    kTolvernRunTimeNotification);
  local.addObserver(this, [this](const Notification&) { daemonStopHandler(); },
                    kStopDaemonNotification);
  bool observed = bus.addObserver(
      this,
      [this](const DistributedNotification& n) { obeyFromBus(n, [this] { daemonStopHandler(); }); },
      kStopDaemonNotification);
  bus.addObserver(
      this, [this](const DistributedNotification& n) { obeyFromBus(n, [this] { daemonHUP(); }); },
      kDaemonHUPNotification);
  local.addObserver(this, [this](const Notification&) { daemonHUP(); }, kDaemonHUPNotification);
  // Only the result for the stop request is looked at, so a missing bus gives one warning and not
  // two. The start goes on without it.
  if (!observed)
    logMessage({.priority = LogPriority::kWarning},
               "No system bus yet (%s); stop requests come by signal until it is there",
               bus.lastError().c_str());
}

void ComOrvaneTolvernDaemon::startControlService() {
  controlService_ = std::make_unique<BusService>(mainRunLoop(), kDaemonBusName,
                                                 kDaemonObjectPath, kDaemonInterface);
  // The methods are added before start(), so a call that arrives as soon as the name is served
  // finds its handler.
  controlService_->addMethod(kDaemonReloadMethod, [this](std::optional<uid_t> caller) {
    obeyFromControl(kDaemonReloadMethod, caller, [this] { reloadJobList(); });
  });
  controlService_->addMethod(kDaemonStopMethod, [this](std::optional<uid_t> caller) {
    obeyFromControl(kDaemonStopMethod, caller, [this] { daemonStopHandler(); });
  });
  controlService_->addMethod(kDaemonRestartMethod, [this](std::optional<uid_t> caller) {
    obeyFromControl(kDaemonRestartMethod, caller, [this] { daemonHUP(); });
  });
  if (!controlService_->start())
    logMessage("Not serving %s yet (%s); trying again", kDaemonBusName,
               controlService_->lastError().c_str());
}

void ComOrvaneTolvernDaemon::startWakeAlarm() {
  WakeAlarm::Options options;
  // Asked for afresh at each call, since the job list can be replaced by a reload. Once the stop
  // has let go of the controller the answer is an empty list.
  options.jobs = [this] {
    return jobController_ ? jobController_->jobEnumerator() : std::vector<ComOrvaneScheduledJob*>{};
  };
  // Only a sleep told beforehand lets the alarm be cancelled on battery.
  options.hearsOfSleeps = [this] { return sleepWatcher_ && sleepWatcher_->watchingLogind(); };
  wakeAlarm_ = std::make_unique<WakeAlarm>(mainRunLoop(), defaultCenter(), std::move(options));
  // stopDaemon() destroys the alarm before it stops the running jobs, so a report that comes from
  // a job ending then must find the pointer null and be dropped.
  jobController_->setRunObserver([this](const ComOrvaneScheduledJob& job, bool running) {
    if (wakeAlarm_) wakeAlarm_->jobRan(job, running);
  });
}

void ComOrvaneTolvernDaemon::startInputWatch() {
  std::string error;
  InputIdleWatcher* watcher = realSystemProbes().startWatchingInput(&error);
  // Not an error for the start: inputSource_ stays null and the daemon serves without it.
  if (!watcher) {
    logMessage("Not watching the input devices (%s); idle times come from logind",
               error.c_str());
    return;
  }
  inputSource_ = std::make_unique<InputIdleLoopSource>(mainRunLoop(), *watcher);
}

}  // namespace tolvern
