// What the administration commands ask of the background service: where its
// job description lives, whether the daemon runs, the process id in its PID
// file, switching it on or off, and taking a changed job list. The commands reach these through
// daemonService(), so tests can put a fake in place of the running system;
// the real one is the daemon's own class operations (daemon/tolvern_daemon.h).
#pragma once

#include <cstdint>
#include <string>

#include "daemon/daemon_control.h"

namespace tolvern {

class DaemonService {
 public:
  virtual ~DaemonService() = default;

  /// The daemon's job description, under the system root.
  virtual std::string launchdPlistPath() = 0;
  /// True when a TolvernTool process runs as a child of the service manager.
  virtual bool daemonIsRunning() = 0;
  /// The process id at the start of the PID file; -1 when it cannot be read
  /// or holds 0.
  virtual int32_t pidFilePID() = 0;
  /// Switches the daemon on (true) or off; true when the service manager
  /// took the change for the daemon's own job.
  virtual bool setTolvernState(bool on) = 0;
  /// Asks the running daemon to take the stored job list in place.
  virtual DaemonRequestResult reloadJobList(std::string* error) = 0;
};

/// The service of the running system unless a test put another in place.
DaemonService& daemonService();

/// Makes `service` (not owned) the current one; nullptr restores the real one.
void setDaemonServiceForTesting(DaemonService* service);

/// After a stored configuration: asks a running daemon to take the new job
/// list in place (its running jobs go on); no daemon, nothing to do. The
/// service switch is never touched: only a person's switch changes it. A
/// daemon that does not take it is logged (it reads the list at its next
/// start); the configuration is stored either way.
void tellDaemonJobListChanged();

}  // namespace tolvern
