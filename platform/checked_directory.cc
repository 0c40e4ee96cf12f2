/*
 * Opens folders and files by descriptor and refuses those that fail checks on links, kind, owner
 * or mode. openDirectoryWithoutLinks walks the path from / one component at a time, and the
 * descriptor it returns can serve as the dirFd of openTrustedFileAt. That function opens first and
 * checks afterwards: fstat on the open descriptor feeds isTrustedFile, which adds tests on kind
 * and link count to those of ownedAndGuarded. A refusal comes back as an invalid UniqueFd or
 * false, with the reason in a string the caller must supply.
 */
#include "platform/checked_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace tolvern {
namespace {

std::string errnoText(int error) { return strerror(error); }

}  // namespace

UniqueFd openDirectoryWithoutLinks(const std::string& path, std::string* error, bool* missing) {
  if (missing) *missing = false;
  if (path.empty() || path[0] != '/') {
    *error = path + ": not an absolute path";
    return UniqueFd();
  }
  // O_PATH needs no read permission, so the walk gets through folders that may only be searched.
  UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *error = "/: " + errnoText(errno);
    return UniqueFd();
  }
  std::string reached;
  size_t start = 1;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    reached += "/" + component;
    if (component == "." || component == "..") {
      *error = path + ": a path with \"" + component + "\" in it";
      return UniqueFd();
    }
    // Looked up from the held descriptor, so renaming a folder already passed cannot redirect the
    // rest of the walk.
    UniqueFd next(openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved because the fstatat below can overwrite errno.
      int e = errno;
      if (missing) *missing = e == ENOENT;
      // O_PATH with O_NOFOLLOW opens a link itself; O_DIRECTORY then fails.
      struct stat st;
      if (e == ENOTDIR && fstatat(dir.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        *error = reached + " is a symbolic link";
      } else {
        *error = reached + ": " + errnoText(e);
      }
      return UniqueFd();
    }
    dir = std::move(next);
  }
  // Reopened for reading its entries and writing into it; O_PATH can do
  // neither.
  UniqueFd readable(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) *error = path + ": " + errnoText(errno);
  return readable;
}

UniqueFd openOrMakeDirectory(const std::string& path, bool create, mode_t mode,
                             std::string* error) {
  auto openIt = [&] {
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  UniqueFd fd = openIt();
  if (!fd && errno == ENOENT && create) {
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '/') continue;
      const std::string part = path.substr(0, i);
      // For "/a/b" this makes "/a" with 0755, then "/a/b" with `mode`, both less the umask. EEXIST
      // is passed over because a parent may be there already or another process may make it
      // meanwhile.
      if (mkdir(part.c_str(), i == path.size() ? mode : 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + part + ": " + errnoText(errno);
        return UniqueFd();
      }
    }
    fd = openIt();
  }
  if (!fd) *error = path + ": " + errnoText(errno);
  return fd;
}

bool ownedAndGuarded(const struct stat& st, std::string* why) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "it is writable by group or others";
    return false;
  }
  const uid_t self = geteuid();
  // A process of uid 1000 accepts owners 0 and 1000; one of uid 0 accepts 0 alone.
  if (st.st_uid != 0 && (self == 0 || st.st_uid != self)) {
    *why = "it is owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  return true;
}

UniqueFd openTrustedFileAt(int dirFd, std::string_view name, struct stat* st, std::string* why) {
  std::string n(name);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before isTrustedFile
  // could refuse it.
  UniqueFd fd(openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    *why = describeOpenFailure(errno);
    return UniqueFd();
  }
  if (fstat(fd.get(), st) != 0) {
    *why = errnoText(errno);
    return UniqueFd();
  }
  if (!isTrustedFile(*st, why)) return UniqueFd();
  return fd;
}

bool isTrustedFile(const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  if (!ownedAndGuarded(st, why)) return false;
  if (st.st_nlink != 1) {
    *why = "it has " + std::to_string(st.st_nlink) + " links";
    return false;
  }
  return true;
}

std::string describeOpenFailure(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  if (error == EISDIR || error == ENXIO) return "it is not a regular file";
  return errnoText(error);
}

}  // namespace tolvern
