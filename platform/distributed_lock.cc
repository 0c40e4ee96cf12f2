#include "platform/distributed_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {

namespace {

constexpr double kUnixToReference = 978307200.0;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The directory may hold the lock when nobody but root or this process's
// user can add or replace entries in it.
bool directoryTrusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !writableByOthers || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

namespace {

std::string directoryPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string(1, '.');
  return slash == 0 ? std::string(1, '/') : path.substr(0, slash);
}

std::string namePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DistributedLock::DistributedLock(std::string path)
    : path_(std::move(path)), directory_(directoryPart(path_)), name_(namePart(path_)) {}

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
  if (fstat(fd.get(), &st) != 0 || !directoryTrusted(st)) {
    setError(error, directory_ + ": directory is writable by others or not owned by root");
    return false;
  }
  directoryFd_ = std::move(fd);
  return true;
}

bool DistributedLock::tryLock(std::string* error) {
  if (!openDirectory(error)) return false;
  if (mkdirat(directoryFd_.get(), name_.c_str(), 0755) != 0) {
    setError(error, path_ + ": " + strerror(errno));
    return false;
  }
  UniqueFd entry(openat(directoryFd_.get(), name_.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!entry || fstat(entry.get(), &st) != 0) {
    setError(error, path_ + ": " + strerror(errno));
    unlinkat(directoryFd_.get(), name_.c_str(), AT_REMOVEDIR);
    return false;
  }
  held_ = true;
  heldFd_ = std::move(entry);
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
  bool removed = ours && unlinkat(directoryFd_.get(), name_.c_str(), AT_REMOVEDIR) == 0;
  heldFd_.reset();
  return removed;
}

bool DistributedLock::breakLock() {
  held_ = false;
  heldFd_.reset();
  if (!openDirectory(nullptr)) return false;
  struct stat st;
  if (fstatat(directoryFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  return unlinkat(directoryFd_.get(), name_.c_str(), flags) == 0 || errno == ENOENT;
}

std::optional<Date> DistributedLock::lockDate() const {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return std::nullopt;
  return Date{static_cast<double>(st.st_mtim.tv_sec) - kUnixToReference +
              static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

void DistributedLock::unlockFromSignalHandler() const noexcept {
  if (!held_ || !directoryFd_) return;
  struct stat st;
  if (fstatat(directoryFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != heldDevice_ || st.st_ino != heldInode_) return;
  unlinkat(directoryFd_.get(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace tolvern
