// A private D-Bus bus of the system kind for one test: its own dbus-daemon
// listening on a socket in a temporary directory. Tests point sd-bus at it
// with DBUS_SYSTEM_BUS_ADDRESS (exportAsSystemBus) so nothing touches the
// machine's real system bus.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvern::testing {

class PrivateBus {
 public:
  /// Starts the bus daemon with a socket in `dir`. With `permissive` every
  /// user may own, send and receive anything; otherwise only the policy files
  /// in `policyDirs` (and root) decide, as on a real system bus.
  explicit PrivateBus(const std::string& dir, std::vector<std::string> policyDirs = {},
                      bool permissive = true);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  const std::string& socketPath() const { return socket_; }
  /// Sets DBUS_SYSTEM_BUS_ADDRESS for this process and its children.
  void exportAsSystemBus() const;

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string socket_;
};

}  // namespace tolvern::testing
