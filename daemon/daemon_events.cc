// What the daemon does while it serves: due-job passes, the PID-file watch,
// stop and HUP requests, signals.
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "daemon/tolvern_daemon.h"
#include "daemon/wake_alarm.h"
#include "jobs/job_controller.h"
#include "platform/clock.h"
#include "platform/distributed_notification_center.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"

namespace tolvern {
namespace {

constexpr const char* kAdministratorGroups[] = {"sudo", "wheel", "admin"};

bool sameDate(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  return a && b && a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

bool isOneOf(gid_t gid, const std::vector<std::string>& names) {
  struct group* entry = getgrgid(gid);
  if (!entry) return false;
  return std::find(names.begin(), names.end(), std::string(entry->gr_name)) != names.end();
}

}  // namespace

bool ComOrvaneTolvernDaemon::senderMayControlDaemon(std::optional<uid_t> senderUid) {
  return senderMayControlDaemon(
      senderUid,
      std::vector<std::string>(std::begin(kAdministratorGroups), std::end(kAdministratorGroups)));
}

bool ComOrvaneTolvernDaemon::senderMayControlDaemon(
    std::optional<uid_t> senderUid, const std::vector<std::string>& administratorGroups) {
  if (!senderUid) return false;
  if (*senderUid == 0) return true;
  struct passwd* user = getpwuid(*senderUid);
  if (!user) return false;
  std::string name = user->pw_name;
  gid_t primary = user->pw_gid;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
  }
  groups.resize(count);
  return std::any_of(groups.begin(), groups.end(),
                     [&](gid_t gid) { return isOneOf(gid, administratorGroups); });
}

void ComOrvaneTolvernDaemon::obeyFromBus(const DistributedNotification& notification,
                                         const std::function<void()>& handler) {
  if (!senderMayControlDaemon(notification.senderUid)) {
    const LogFields fields{.event = LogEvent::kRequestRefused};
    if (notification.senderUid) {
      const std::string user = "user " + std::to_string(*notification.senderUid);
      refusals_.refused(user, fields,
                        "Ignoring \"" + notification.name + "\" from " + user +
                            ", who is not an administrator");
    } else {
      refusals_.refused("senders the bus could not name", fields,
                        "Ignoring \"" + notification.name +
                            "\" from a sender the bus could not name");
    }
    return;
  }
  handler();
}

void ComOrvaneTolvernDaemon::obeyFromControl(const char* method, std::optional<uid_t> callerUid,
                                             const std::function<void()>& handler) {
  // The bus policy lets only root call; an id the bus still knows must say
  // so too.
  if (callerUid && *callerUid != 0) {
    const std::string user = "user " + std::to_string(*callerUid);
    refusals_.refused(user, {.event = LogEvent::kRequestRefused},
                      std::string("Ignoring the request \"") + method + "\" from " + user);
    return;
  }
  handler();
}

void ComOrvaneTolvernDaemon::reloadJobList() {
  if (!running_ || !jobController_) return;
  logMessage({.event = LogEvent::kJobListReloaded}, "Taking the changed job list");
  if (runJobLock_) {
    // A pass runs and holds jobs of the list: it takes the new one between
    // two jobs.
    jobController_->requestReload();
    return;
  }
  jobController_->reloadJobsFromPrefs();
  mainRunLoop().performOnLoop([this] {
    if (running_) runDueJobs();
  });
}

void ComOrvaneTolvernDaemon::runDueJobs() {
  if (runJobLock_) return;  // a pass runs, or the daemon has stopped
  runJobLock_ = true;
  // A stop during the pass drops the daemon's own references to both.
  std::shared_ptr<ComOrvaneJobController> controller = jobController_;
  std::optional<struct timespec> lockDate = daemonLockDate_;
  if (controller) controller->runJobsThatAreDue();
  RunLoop& loop = mainRunLoop();
  if (running_) {
    if (!sameDate(pidFileDate(), lockDate) && pidFilePID() != getpid())
      defaultCenter().postNotificationName(kStopDaemonNotification);
    if (!running_) loop.stop();
  } else {
    loop.stop();
  }
  runJobLock_ = false;
  // An idle daemon should cost a laptop no more memory than it needs until
  // the next pass, and no more after a year than after a day: the history
  // and the store's copy of the domain are read again when a job ends (the
  // job records hold what the passes need), the ids of the jobs started are
  // not kept, each job's stored form is kept as its run dates alone, and
  // what the pass freed goes back to the system.
  if (controller) {
    controller->releaseHistory();
    controller->forgetStartedJobIDs();
    controller->compactStoredForms();
  }
  Preferences::shared().releaseReadContent();
  malloc_trim(0);
  // The wake alarm follows the runs of the pass and the list as it is now.
  if (running_ && wakeAlarm_) wakeAlarm_->update();
  armRetryTimer();
  // Configuration management drops managed jobs in without telling anyone:
  // the folder is looked at after each pass (not before, where the new
  // list would forget a wake the pass is for), and a change is taken as a
  // changed list is, with a pass of its own.
  if (running_ && jobController_ && jobController_->managedJobsChanged()) {
    logMessage({.event = LogEvent::kJobListReloaded}, "Taking the changed managed jobs");
    jobController_->reloadJobsFromPrefs();
    mainRunLoop().performOnLoop([this] {
      if (running_) runDueJobs();
    });
  }
}

void ComOrvaneTolvernDaemon::armRetryTimer() {
  std::optional<double> at;
  if (running_ && jobController_) at = jobController_->nextRetryDate();
  if (!at) {
    retryTimer_.cancel();
    return;
  }
  // Time asleep counts: a retry due during a sleep comes at the wake.
  const double wait = std::max(0.0, *at - systemClock().now());
  retryTimer_ = mainRunLoop().addTimer(wait, false, [this] { runDueJobs(); }, TimerClock::Boottime);
}

void ComOrvaneTolvernDaemon::runJobsHandler() { runDueJobs(); }

void ComOrvaneTolvernDaemon::daemonStopHandler() { stopDaemon(false); }

void ComOrvaneTolvernDaemon::daemonHUP() {
  restarting_ = true;
  stopDaemon(false);
}

void ComOrvaneTolvernDaemon::threadGotSignal(int signalNumber) {
  logMessage({.event = LogEvent::kDaemonSignal}, "Tolvern Daemon received signal %d",
             signalNumber);
  switch (signalNumber) {
    case SIGHUP:
      // Delivered back through the bus; without one, straight to the local
      // observers, so a HUP is never lost.
      if (!defaultDistributedCenter().postNotificationName(kDaemonHUPNotification))
        defaultCenter().postNotificationName(kDaemonHUPNotification);
      return;
    case SIGCHLD:
      return;
    default:
      defaultCenter().postNotificationName(kStopDaemonNotification);
  }
}

}  // namespace tolvern
