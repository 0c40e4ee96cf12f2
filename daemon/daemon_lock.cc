#include "daemon/daemon_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace tolvern {
namespace {

constexpr mode_t kLockFileMode = 0600;

// A write lock over the whole file, in the form open file description
// locks need (l_pid 0).
struct flock wholeFileWriteLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;
  return lock;
}

// True when `st` is a file the daemon may trust: regular, one link, owned
// by `owner`, writable by no one else.
bool trustworthy(const struct stat& st, uid_t owner, const std::string& path, std::string* why) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (why)
      *why = path + " is not a regular file with one link that only user " +
             std::to_string(owner) + " may write";
    return false;
  }
  return true;
}

}  // namespace

DaemonLock::Outcome DaemonLock::take(const std::string& path, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   kLockFileMode));
  if (!fd) {
    if (why) *why = "cannot open " + path + ": " + strerror(errno);
    return Outcome::Failed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    if (why) *why = "cannot look at " + path + ": " + strerror(errno);
    return Outcome::Failed;
  }
  if (!trustworthy(st, geteuid(), path, why)) return Outcome::Failed;
  // Anyone who could open the file could take a read lock on it and keep
  // the daemon out: no one else may even read it.
  if ((st.st_mode & 07777) != kLockFileMode && fchmod(fd.get(), kLockFileMode) != 0) {
    if (why) *why = "cannot make " + path + " private: " + strerror(errno);
    return Outcome::Failed;
  }
  struct flock lock = wholeFileWriteLock();
  if (fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return Outcome::HeldElsewhere;
    if (why) *why = "cannot lock " + path + ": " + strerror(errno);
    return Outcome::Failed;
  }
  fd_ = std::move(fd);
  return Outcome::Taken;
}

std::optional<DaemonLockState> testDaemonLock(const std::string& path, std::string* why) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (why) *why = "cannot open " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    if (why) *why = "cannot look at " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  if (!trustworthy(st, 0, path, why)) return std::nullopt;
  struct flock lock = wholeFileWriteLock();
  if (fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) {
    if (why) *why = "cannot test the lock on " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  DaemonLockState state;
  state.held = lock.l_type != F_UNLCK;
  state.device = st.st_dev;
  state.inode = st.st_ino;
  return state;
}

}  // namespace tolvern
