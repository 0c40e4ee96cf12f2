// Stand-ins for dpkg-query and dpkg at /usr/bin in a temporary root, as
// far as the uninstall asks them: the package's state (-W), the owner of a
// path (-S) and the purge. They answer from files the test sets and record
// every call, with what of the environment matters and whether dpkg's
// frontend lock was held while the purge ran, in "calls".
//
// The purge removes the package's files that setPackageFiles() named,
// prints dpkg's lines and leaves the package "not-installed", unless
// failPurge() says how it fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/temp_root.h"

namespace tolvern::testing {

class DpkgStandIn {
 public:
  /// Writes both programs into `root`; the package is unknown to them.
  explicit DpkgStandIn(const TempRoot& root);

  /// The package's state as -W answers it ("installed", "config-files",
  /// ...); "" for a package dpkg does not know.
  void setStatus(const std::string& status) const;
  /// What -S answers for any path ("tolvern: /usr/sbin/TolvernTool"); ""
  /// for a path no package owns.
  void setOwners(const std::string& lines) const;
  /// The package's files, which the purge removes.
  void setPackageFiles(const std::vector<std::string>& fixedPaths) const;
  /// Installed, owning the tool, with `fixedPaths` as its files.
  void installPackage(const std::vector<std::string>& fixedPaths) const;
  /// Every query fails with exit status 2 and `message`.
  void failQueries(const std::string& message) const;
  /// The purge writes `output` to standard error, leaves the package as
  /// `statusAfter` and exits 1 (2 when `exitStatus` says so).
  void failPurge(const std::string& output, const std::string& statusAfter,
                 int exitStatus = 1) const;

  /// The purge waits after its "Removing" line until releasePurge().
  bool holdPurge() const;
  /// Lets a held purge go on, once it waits (false when it never did).
  bool releasePurge() const;

  /// The calls so far, one line each, the purge's followed by its
  /// environment's TOLVERN_ and DPKG_ variables, the names of the others
  /// ("env: HOME PATH ..."), and "frontend lock: held" or "free".
  std::string calls() const;
  /// The package's state now.
  std::string status() const;

 private:
  std::string state(const std::string& name) const;
  void setState(const std::string& name, const std::string& content) const;
  const TempRoot& root_;
};

/// A write lock on the whole of a file in the root, as apt and dpkg take
/// theirs, held by a process of its own (fcntl's locks belong to a process,
/// and any close of the file in it lets them go) until the object goes.
class HeldLock {
 public:
  HeldLock(const TempRoot& root, const std::string& fixedPath);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  /// The holder; -1 when the lock could not be taken.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tolvern::testing
