// Switching the daemon on and off through the launchctl stand-in, and
// telling whether it runs.
#include <string.h>
#include <unistd.h>

#include <optional>

#include "daemon/daemon_detection.h"
#include "daemon/daemon_lock.h"
#include "platform/process_queries.h"
#include "daemon/tolvern_daemon.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/task.h"

namespace tolvern {
namespace {

// Switches the daemon by running launchctl for its own job and then, with the opposite verb, for
// each periodic job. Paths go through systemPath at every call, and each run is waited for before
// the next begins. Whether the daemon runs is read from the process table alone, whatever was last
// requested.
constexpr const char* kPeriodicJobNames[] = {
    "com.apple.periodic-daily.plist",
    "com.apple.periodic-weekly.plist",
    "com.apple.periodic-monthly.plist",
};

// Runs the stand-in with `verb`, "-w" and `description`, and waits for it.
// Its exit status, or absent when it could not be started or was killed.
std::optional<int> runLaunchctl(const char* verb, const std::string& description) {
  Task task;
  task.setLaunchPath(systemPath(kLaunchctlPath));
  task.setArguments({verb, "-w", description});
  std::string error;
  if (!task.launch(&error)) {
    logMessage("Cannot run %s: %s", systemPath(kLaunchctlPath).c_str(), error.c_str());
    return std::nullopt;
  }
  task.waitUntilExit();
  if (task.terminationReason() != Task::TerminationReason::Exit) return std::nullopt;
  return task.terminationStatus();
}

}  // namespace

std::string ComOrvaneTolvernDaemon::launchdPlistPath() {
  return systemPath(std::string("/Library/LaunchDaemons/") + kDaemonJobDescriptionName);
}

std::vector<std::string> ComOrvaneTolvernDaemon::periodicJobDescriptionPaths() {
  std::vector<std::string> paths;
  std::string folder = systemPath("/System/Library") + "/LaunchDaemons/";
  for (const char* name : kPeriodicJobNames) paths.push_back(folder + name);
  return paths;
}

// Only the daemon's call decides the result: an absent or nonzero status gives false. The periodic
// calls follow even then, and their statuses are dropped.
bool ComOrvaneTolvernDaemon::setTolvernState(bool on) {
  const char* daemonVerb = on ? "load" : "unload";
  const char* periodicVerb = on ? "unload" : "load";
  std::optional<int> status = runLaunchctl(daemonVerb, launchdPlistPath());
  for (const std::string& path : periodicJobDescriptionPaths()) runLaunchctl(periodicVerb, path);
  return status && *status == 0;
}

bool ComOrvaneTolvernDaemon::daemonIsRunning() {
  DaemonDetectionPlaces places;
  places.procRoot = procRoot();
  places.lockFilePath = systemPath(kDaemonLockFilePath);
  places.toolPath = installedToolPath();
  places.callerIsRoot = geteuid() == 0;
  return isServiceDaemon(pidFilePID(), places, nullptr);
}

}  // namespace tolvern
