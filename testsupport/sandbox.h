// Runs a program as another user inside a private mount namespace whose / is
// a test's temporary root, so a set-user-ID run (which ignores TOLVERN_ROOT
// and DBUS_SYSTEM_BUS_ADDRESS) still sees only the test's files.
//
// The root gets /usr, /dev and a fresh /proc from the machine (plus the
// usual links bin, lib, lib64, sbin into usr), a few files of /etc needed to
// run programs and name users, and /var/run as a link to /run. Everything
// else in it is the test's own: the fixtures a test writes through TempRoot
// at "/Library/..." are what the sandboxed program sees at "/Library/...".
#pragma once

#include <sys/types.h>

#include <string>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::testing {

class Sandbox {
 public:
  explicit Sandbox(const TempRoot& root);

  /// Copies `builtPath` to /opt/tolvern/<name> inside the root, owned by
  /// root with `mode` (04755 for set-user-ID); returns the path inside.
  std::string installProgram(const std::string& builtPath, const std::string& name,
                             mode_t mode);

  /// Runs options.argv (paths inside the sandbox) as options.uid/gid (root
  /// when unset) chrooted at the root. Without options.env the program gets
  /// a plain PATH only.
  RunResult run(RunOptions options) const;

  /// True when namespaces and chroot work here (tests skip otherwise).
  static bool available();

 private:
  std::string root_;
};

}  // namespace tolvern::testing
