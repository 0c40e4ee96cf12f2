// polkit for one test: a private system bus whose socket lies at
// /run/dbus/system_bus_socket inside the test's root, and polkitd on it in a
// private mount namespace that sees only the test's actions and rules.
//
// runInside() starts a program as a given user in a sandbox whose / is the
// test root (with the machine's /usr, but the root's /usr/libexec), so a
// set-user-ID program (which ignores TOLVERN_ROOT and
// DBUS_SYSTEM_BUS_ADDRESS) still reaches the test's token store, helper and
// bus at their fixed paths.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::testing {

class PrivateBus;

class PolkitFixture {
 public:
  /// Starts the bus (as strict as a real system bus, with polkit's bus
  /// policy and the files in `extraPolicies`) and polkitd with
  /// `actionFile` (a .policy file) and one rules file of text `rules`.
  PolkitFixture(const TempRoot& root, const std::string& actionFile, const std::string& rules,
                const std::vector<std::string>& extraPolicies = {});
  ~PolkitFixture();
  PolkitFixture(const PolkitFixture&) = delete;
  PolkitFixture& operator=(const PolkitFixture&) = delete;

  /// True when polkitd answers on the bus.
  bool running() const { return running_; }

  /// Root, unshare and polkitd are at hand (tests skip otherwise).
  static bool available();

  /// Copies `builtPath` to `fixed` inside the root, owned by root, `mode`.
  void installProgram(const std::string& builtPath, const std::string& fixed, mode_t mode) const;

  /// Runs options.argv as options.uid/gid (root when unset) in a sandbox
  /// whose / is the root (testsupport/sandbox.h). The environment is a plain
  /// PATH unless options.env is set.
  RunResult runInside(RunOptions options) const;

  /// A rules text that grants the action to `user` and refuses it to
  /// everyone else.
  static std::string grantOnlyTo(const std::string& action, const std::string& user);

 private:
  const TempRoot& root_;
  std::unique_ptr<PrivateBus> bus_;
  pid_t polkitd_ = -1;
  bool running_ = false;
};

}  // namespace tolvern::testing
