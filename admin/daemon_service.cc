/*
 * Hands callers one current service: a test's object when set, otherwise a stateless adapter that
 * forwards to the daemon's own class operations.
 */
#include "admin/daemon_service.h"

#include "daemon/tolvern_daemon.h"

namespace tolvern {
namespace {

class SystemDaemonService : public DaemonService {
 public:
  std::string launchdPlistPath() override { return ComOrvaneTolvernDaemon::launchdPlistPath(); }
  bool daemonIsRunning() override { return ComOrvaneTolvernDaemon::daemonIsRunning(); }
  int32_t pidFilePID() override { return ComOrvaneTolvernDaemon::pidFilePID(); }
  bool setTolvernState(bool on) override { return ComOrvaneTolvernDaemon::setTolvernState(on); }
};

DaemonService* testService = nullptr;

}  // namespace

DaemonService& daemonService() {
  static SystemDaemonService real;
  return testService ? *testService : real;
}

void setDaemonServiceForTesting(DaemonService* service) { testService = service; }

// The service is fetched once, so the check and both switches reach the same object. Off comes
// before on, so a running daemon ends switched on.
void restartDaemonIfRunning() {
  DaemonService& service = daemonService();
  if (!service.daemonIsRunning()) return;
  service.setTolvernState(false);
  service.setTolvernState(true);
}

}  // namespace tolvern
