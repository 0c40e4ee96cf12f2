/*
 * Implements an inter-process lock as a directory entry that is linked into place with its
 * holder's record already written. Taking, releasing and breaking the lock first need the parent
 * directory, which openDirectory opens and checks once; they then work relative to that
 * descriptor. tryLock remembers the device and inode of its entry, and both unlock paths compare
 * them before removing anything. lockDate and holder use only the path, so they also work on an
 * object that never took the lock.
 */
#include "platform/distributed_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/process_table.h"

namespace tolvern {

namespace {

constexpr double kUnixToReference = 978307200.0;
// A holder record is two short lines; anything longer is not one.
constexpr off_t kMaxHolderRecordSize = 128;
// How deep breakLock goes into a directory left at the lock's path.
constexpr int kMaxBreakDepth = 64;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The directory may hold the lock when nobody but root or this process's
// user can add or replace entries in it.
bool directoryTrusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky directory only an entry's owner, the directory's owner or root may remove or
  // rename it. Mode 01777 therefore passes, while 0777 and 0775 do not.
  return !writableByOthers || (st.st_mode & S_ISVTX) != 0;
}

// What a new entry records of its holder: this process's id and start
// time. Empty when the start time cannot be read, so that no reader takes
// the holder for one that has ended.
std::string holderRecord() {
  pid_t pid = getpid();
  std::optional<ProcessRecord> self = readProcessRecord("/proc", pid);
  if (!self) return std::string();
  char text[64];
  snprintf(text, sizeof text, "pid %d\nstart %" PRIu64 "\n", static_cast<int>(pid),
           self->startTime);
  return text;
}

// Removes everything in the directory open at `fd`, which lies on `device`:
// no link is followed and no directory of another file system entered.
bool removeContents(int fd, dev_t device, int depth) {
  if (depth > kMaxBreakDepth) return false;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and `fd` stays open for the caller and for the calls below.
  int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!listing) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  bool removed = true;
  while (struct dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    // An entry that cannot be examined is skipped without counting as a failure. If it is still
    // there, removing the enclosing directory fails later because it is not empty.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW matters even after the type check, as the entry could have been replaced by a
      // link in between. A directory on another device is not opened and counts as not removed.
      UniqueFd child(st.st_dev == device
                         ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1);
      if (!child || !removeContents(child.get(), device, depth + 1)) {
        removed = false;
        continue;
      }
      flags = AT_REMOVEDIR;
    }
    // An entry that vanished in the meantime is as good as removed.
    if (unlinkat(fd, name, flags) != 0 && errno != ENOENT) removed = false;
  }
  closedir(listing);
  return removed;
}

}  // namespace

namespace {

// "lock" gives ".", "/lock" gives "/", and "/var/run/lock" gives "/var/run".
std::string directoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string(1, '.');
  return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which openDirectory refuses.
std::string namePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DistributedLock::DistributedLock(std::string path)
    : path_(std::move(path)), directory_(directoryPart(path_)), name_(namePart(path_)) {}

// Only success is remembered: a later call tries again after a failure, and once open, the same
// directory is used even if its path is renamed.
bool DistributedLock::openDirectory(std::string* error) {
  if (directoryFd_) return true;
  if (name_.empty() || name_ == "." || name_ == "..") {
    setError(error, "not a lock path: " + path_);
    return false;
  }
  UniqueFd fd(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    setError(error, directory_ + ": " + strerror(errno));
    return false;
  }
  struct stat st;
  // The open descriptor is examined rather than the path, so the directory checked is the one used
  // afterwards.
  if (fstat(fd.get(), &st) != 0 || !directoryTrusted(st)) {
    setError(error, directory_ + ": directory is writable by others or not owned by root");
    return false;
  }
  directoryFd_ = std::move(fd);
  return true;
}

// Writes the record into an unnamed file and links it at the lock's name;
// where unnamed files (or /proc) are missing, into a named temporary one.
// linkat fails when anything, a symlink included, is at the name.
bool DistributedLock::createEntry(std::string* error) {
  // The record may be empty; the lock is then still taken, but holder() reports nobody.
  std::string record = holderRecord();
  int dir = directoryFd_.get();
  UniqueFd unnamed(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (unnamed) {
    if (!writeAll(unnamed.get(), record)) {
      setError(error, path_ + ": cannot write its holder: " + strerror(errno));
      return false;
    }
    // The unnamed file gets its name through its /proc link, which is why AT_SYMLINK_FOLLOW is
    // needed here. It does not affect a link at the target name.
    std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (linkat(AT_FDCWD, self.c_str(), dir, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      heldFd_ = std::move(unnamed);
      return true;
    }
    // ENOENT suggests that the /proc path is missing, so the named file is tried. Other errors,
    // such as EEXIST for a taken lock, are final.
    if (errno != ENOENT) {
      setError(error, path_ + ": " + strerror(errno));
      return false;
    }
  }
  std::string temporary = "." + name_ + "." + std::to_string(getpid());
  // Clears a leftover from an earlier process with the same id, which would make O_EXCL fail. For
  // lock "x" and process 42 the name is ".x.42".
  unlinkat(dir, temporary.c_str(), 0);
  UniqueFd named(openat(dir, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!named) {
    setError(error, path_ + ": " + strerror(errno));
    return false;
  }
  bool linked = writeAll(named.get(), record) &&
                linkat(dir, temporary.c_str(), dir, name_.c_str(), 0) == 0;
  // Removing the temporary name may change errno, so the reason for a failure is kept first.
  int saved = errno;
  unlinkat(dir, temporary.c_str(), 0);
  if (!linked) {
    setError(error, path_ + ": " + strerror(saved));
    return false;
  }
  heldFd_ = std::move(named);
  return true;
}

// While the entry exists, a second call on the same object fails in createEntry before any field
// changes, so the first hold stays intact.
bool DistributedLock::tryLock(std::string* error) {
  if (!openDirectory(error)) return false;
  if (!createEntry(error)) return false;
  struct stat st;
  if (fstat(heldFd_.get(), &st) != 0) {
    setError(error, path_ + ": " + strerror(errno));
    unlinkat(directoryFd_.get(), name_.c_str(), 0);
    heldFd_.reset();
    return false;
  }
  held_ = true;
  heldDevice_ = st.st_dev;
  heldInode_ = st.st_ino;
  return true;
}

bool DistributedLock::unlock() {
  if (!held_) return false;
  held_ = false;
  struct stat st;
  bool ours = fstatat(directoryFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_dev == heldDevice_ && st.st_ino == heldInode_;
  bool removed = ours && unlinkat(directoryFd_.get(), name_.c_str(), 0) == 0;
  // Closed only after the comparison, since the open descriptor keeps the inode number from being
  // reused.
  heldFd_.reset();
  return removed;
}

// Gives up this object's own hold first, even if the removal then fails.
bool DistributedLock::breakLock() {
  held_ = false;
  heldFd_.reset();
  if (!openDirectory(nullptr)) return false;
  struct stat st;
  if (fstatat(directoryFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    struct stat parent;
    // A directory on a different device from its parent is a mount point, and its contents are
    // left alone.
    if (fstat(directoryFd_.get(), &parent) != 0 || parent.st_dev != st.st_dev) return false;
    UniqueFd entry(openat(directoryFd_.get(), name_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The result can be ignored, because removing the directory below fails if anything is left in
    // it.
    if (entry) removeContents(entry.get(), st.st_dev, 0);
    flags = AT_REMOVEDIR;
  }
  return unlinkat(directoryFd_.get(), name_.c_str(), flags) == 0 || errno == ENOENT;
}

std::optional<Date> DistributedLock::lockDate() const {
  struct stat st;
  // lstat makes a symlink at the path count as an entry, with its own time rather than its
  // target's.
  if (lstat(path_.c_str(), &st) != 0) return std::nullopt;
  return Date{static_cast<double>(st.st_mtim.tv_sec) - kUnixToReference +
              static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::optional<LockHolder> DistributedLock::holder() const {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO is at the path; the check for a
  // regular file then rejects it.
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxHolderRecordSize)
    return std::nullopt;
  char text[kMaxHolderRecordSize + 1];
  size_t n = readUpTo(fd.get(), text, kMaxHolderRecordSize);
  if (n == 0) return std::nullopt;
  text[n] = '\0';
  int pid = 0;
  uint64_t start = 0;
  int consumed = 0;
  // %n is not counted among the two conversions, and it must equal the bytes read. "pid 12\nstart
  // 5\nmore\n" has 20 bytes but matches only 15, so it is rejected.
  if (sscanf(text, "pid %d\nstart %" SCNu64 "\n%n", &pid, &start, &consumed) != 2 || pid <= 0 ||
      static_cast<size_t>(consumed) != n)
    return std::nullopt;
  return LockHolder{static_cast<pid_t>(pid), start};
}

bool DistributedLock::holderHasEnded(const LockHolder& holder) {
  std::optional<ProcessRecord> record = readProcessRecord("/proc", holder.pid);
  // No process table to read at all tells nothing.
  if (!record) return readProcessRecord("/proc", getpid()).has_value();
  // A zombie or dead process still has its id listed but no longer runs any code.
  if (record->state == 'Z' || record->state == 'X') return true;
  return record->startTime != holder.startTime;
}

// Being const, this leaves held_ set and the descriptors open. It makes only the two system calls,
// and a later unlock() would return false because the entry is gone.
void DistributedLock::unlockFromSignalHandler() const noexcept {
  if (!held_ || !directoryFd_) return;
  struct stat st;
  if (fstatat(directoryFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != heldDevice_ || st.st_ino != heldInode_) return;
  unlinkat(directoryFd_.get(), name_.c_str(), 0);
}

}  // namespace tolvern
