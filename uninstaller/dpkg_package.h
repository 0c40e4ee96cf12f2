// The product's Debian package as dpkg knows it, and its removal through
// dpkg.
//
// When dpkg installed the product, the files are dpkg's: removing them one
// by one would leave dpkg listing the package as installed, so that
// installing it again would change nothing. Such an installation is purged
// with dpkg instead, whose maintainer scripts switch the service off and
// remove what the package and the tool laid out.
//
// dpkg's programs are the system's, /usr/bin/dpkg-query and /usr/bin/dpkg
// under the system root, run only when they and every folder above them
// only root can change, with an environment made here (nothing of the
// caller's). Under a test root (TOLVERN_ROOT, which a privileged start
// through the authorize helper never carries and secure_getenv refuses to
// a set-user-ID start) they are the root's own, given --root=ROOT as dpkg
// itself would need, with the root's dpkg folder for the locks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace tolvern {

inline constexpr const char* kPackageName = "tolvern";
/// Where the package puts the tool; dpkg owning it is what says dpkg
/// installed the product (a path fixed here, never one a caller names).
inline constexpr const char* kPackagedToolPath = "/usr/sbin/TolvernTool";

/// Whether dpkg installed the product.
struct DpkgInstallation {
  enum class Answer {
    NotDpkgs,  // no dpkg, the package unknown or gone, or the tool not its
    Dpkgs,     // the package is there (`status`) and owns the tool
    Unknown,   // dpkg could not be asked (`error` says why)
  };
  Answer answer = Answer::NotDpkgs;
  std::string status;  // dpkg's state of the package ("installed", ...)
  std::string error;
};

/// Asks dpkg-query for the package's state and the tool's owner.
DpkgInstallation findDpkgInstallation();

/// The package's state as dpkg-query tells it: "not-installed" when dpkg
/// has no record of it, absent when dpkg-query could not be asked.
std::optional<std::string> dpkgPackageStatus(std::string* error);

/// dpkg's frontend lock, taken as apt takes it (a write lock on the whole
/// of /var/lib/dpkg/lock-frontend), so that no other package manager runs
/// while this process removes the package; dpkg itself is then told the
/// frontend lock is held and takes only the database's. Released when the
/// object goes.
class DpkgFrontendLock {
 public:
  /// Takes the lock, after checking the database's is free too. Absent,
  /// with *holder naming who holds it ("apt-get, process 1234") or
  /// *error set, when it cannot be had.
  static std::optional<DpkgFrontendLock> acquire(std::string* holder, std::string* error);

 private:
  explicit DpkgFrontendLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct DpkgPurge {
  bool succeeded = false;    // dpkg ended with status 0
  std::string error;         // why not: the package scripts' last line ("tolvern: ..."),
                             // else dpkg's last error, else the run's failure
};

/// Runs `dpkg --purge tolvern` under `lock` with its standard input on
/// /dev/null, in a session of its own (a terminal's signals never cut it
/// short), handing each line it writes to `onLine` as it comes. With
/// `keepData` the package's scripts keep the stored jobs, the history and
/// the jobs' logs (TOLVERN_KEEP_DATA=1).
DpkgPurge purgeDpkgPackage(const DpkgFrontendLock& lock, bool keepData,
                           const std::function<void(const std::string& line)>& onLine);

}  // namespace tolvern
