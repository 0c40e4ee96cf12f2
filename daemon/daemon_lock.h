// The daemon's life lock: an open file description lock (fcntl F_OFD_SETLK)
// for writing on the root-owned file "/var/run/tolvernd.lock", taken before
// the PID file is looked at and held until the process ends.
//
// The PID file alone cannot make a daemon's claim exclusive: it is read,
// judged and replaced by rename, so two daemons started at the same moment
// both see it free and both write it. The lock is taken in one system call
// that only one open file can win, and it is not tied to the PID file's
// inode, which every write replaces. The kernel drops it when the process
// ends, however it ends, so a killed daemon never leaves a claim behind.
//
// An open file description lock belongs to the open file, not to the
// process: it survives any other open and close of the same file by the
// daemon (a classic record lock would not), and the descriptor is
// close-on-exec, so the jobs the daemon starts do not keep it once they run
// their programs. The file is 0600: a process that could open it could take
// a read lock and shut the daemon out.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace tolvern {

/// The daemon's lock file, under the system root.
inline constexpr char kDaemonLockFilePath[] = "/var/run/tolvernd.lock";

class DaemonLock {
 public:
  enum class Outcome {
    Taken,          ///< this object holds the lock now
    HeldElsewhere,  ///< another open file holds it (another daemon)
    Failed,         ///< the file could not be opened, was refused, or the call failed
  };

  DaemonLock() = default;
  DaemonLock(DaemonLock&&) = default;
  DaemonLock& operator=(DaemonLock&&) = default;

  /// Opens `path` (created 0600 when missing; no link followed, close-on-
  /// exec), checks it is a regular file with one link owned by this
  /// process's user and writable by no one else, and takes the write lock
  /// over the whole file without waiting. On Failed, *why (when non-null)
  /// says what went wrong.
  Outcome take(const std::string& path, std::string* why);

  /// True while this object holds the lock.
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

/// What a test of the lock from outside found.
struct DaemonLockState {
  /// Another open file holds a lock on it that a write lock would meet.
  bool held = false;
  /// The lock file's device and inode, to find it among a process's files.
  dev_t device = 0;
  ino_t inode = 0;
};

/// Tests the lock on `path` without taking it (F_OFD_GETLK). Absent, with
/// *why set when non-null, when the file is missing, cannot be opened (only
/// root can), or is not a regular, root-owned file with one link that no one
/// else may write.
std::optional<DaemonLockState> testDaemonLock(const std::string& path, std::string* why);

}  // namespace tolvern
