/*
 * Keeps one current DaemonService for the administration commands. SystemDaemonService forwards to
 * the daemon's own operations, and daemonService() looks at the test pointer on every call, so a
 * replacement takes effect at the next call. The pointer is a plain global, with no lock around
 * it.
 */
#include "admin/daemon_service.h"

#include "daemon/tolvern_daemon.h"
#include "platform/log.h"

namespace tolvern {
namespace {

class SystemDaemonService : public DaemonService {
 public:
  std::string launchdPlistPath() override { return ComOrvaneTolvernDaemon::launchdPlistPath(); }
  bool daemonIsRunning() override { return ComOrvaneTolvernDaemon::daemonIsRunning(); }
  int32_t pidFilePID() override { return ComOrvaneTolvernDaemon::pidFilePID(); }
  bool setTolvernState(bool on) override { return ComOrvaneTolvernDaemon::setTolvernState(on); }
  DaemonRequestResult reloadJobList(std::string* error) override {
    return requestDaemon(kDaemonReloadMethod, error);
  }
};

DaemonService* testService = nullptr;

}  // namespace

DaemonService& daemonService() {
  static SystemDaemonService real;
  return testService ? *testService : real;
}

void setDaemonServiceForTesting(DaemonService* service) { testService = service; }

void tellDaemonJobListChanged() {
  std::string error;
  // Only Failed is logged; every other result passes silently, and nothing is returned to the
  // caller.
  if (daemonService().reloadJobList(&error) == DaemonRequestResult::Failed)
    logMessage("The daemon did not take the changed job list (%s); it reads it at its next start",
               error.c_str());
}

}  // namespace tolvern
