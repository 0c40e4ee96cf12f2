// A lock between processes in the file system: a directory entry whose
// existence means "held" and whose modification time tells when it was
// taken.
//
// tryLock creates the entry atomically and fails when anything exists there:
// a regular file that records its holder (process id and start time) is
// written unnamed and then linked at the path, which never follows a symlink
// there and never shows a half-written record. The directory that holds the
// entry must be owned by root or by this process's user and must not be
// writable by others unless it is sticky, so nobody else can plant or swap
// entries in it. A lock is never waited for: whoever finds it taken decides,
// from lockDate() and holder(), whether to break it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "platform/value.h"

namespace tolvern {

/// The process that took a lock, as its entry records it.
struct LockHolder {
  pid_t pid = 0;
  /// Clock ticks since boot when that process started (/proc/PID/stat).
  uint64_t startTime = 0;
};

class DistributedLock {
 public:
  /// A lock at `path` (absolute; not created until tryLock).
  explicit DistributedLock(std::string path);
  ~DistributedLock() = default;
  DistributedLock(const DistributedLock&) = delete;
  DistributedLock& operator=(const DistributedLock&) = delete;

  /// Creates the entry. False when an entry (of any kind, a symlink
  /// included) is already there, or the directory is missing or not
  /// trustworthy; *error says why when non-null.
  bool tryLock(std::string* error = nullptr);

  /// Removes the entry if it is still the one this object created (one that
  /// another process made after breaking ours is left alone). True when this
  /// object held the lock and its entry is gone now.
  bool unlock();

  /// Removes the entry whoever made it, whatever it is: a directory goes with
  /// everything in it, no link in it followed and no other file system
  /// entered. True when nothing is left at the path.
  bool breakLock();

  /// The entry's modification time; absent when there is no entry.
  std::optional<Date> lockDate() const;

  /// The holder the entry records; absent when there is no entry or it holds
  /// no readable record (an entry left by another program, a directory).
  std::optional<LockHolder> holder() const;

  /// True when `holder` no longer runs: no process has its id, or the one
  /// that has it started at another time (the id was reused).
  static bool holderHasEnded(const LockHolder& holder);

  /// True while this object holds the lock (between a successful tryLock and
  /// unlock or breakLock).
  bool held() const { return held_; }

  /// unlock() for a signal handler: async-signal-safe, no allocation. Call
  /// only from a handler that ends the process.
  void unlockFromSignalHandler() const noexcept;

  const std::string& path() const { return path_; }

 private:
  bool openDirectory(std::string* error);
  bool createEntry(std::string* error);

  std::string path_;
  std::string directory_;
  std::string name_;
  UniqueFd directoryFd_;
  bool held_ = false;
  // Kept open while held: the entry's inode cannot be reused for a new
  // entry meanwhile, so comparing inode numbers tells ours from another's.
  UniqueFd heldFd_;
  dev_t heldDevice_ = 0;
  ino_t heldInode_ = 0;
};

}  // namespace tolvern
