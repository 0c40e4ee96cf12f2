/*
 * Removes installed files and folders by walking from the system root one component at a time,
 * holding each folder open so that the next step and the final unlink act on that folder and not
 * on a path looked up again. The public functions split the path with components() and go through
 * openParent(), whose failure result the two removers pass on. removeInstalledPath() empties a
 * folder depth first before unlinking it, while removeEmptyInstalledFolder() leaves the emptiness
 * test to the kernel. No state is kept between calls.
 */
#include "uninstaller/path_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// Bounds the recursion and the open descriptors, since each level keeps its folder open while the
// inner ones are emptied.
constexpr int kMaxDepth = 64;

// Starts at 1 to step over the leading slash and skips empty parts: "/usr/lib/x" gives "usr",
// "lib", "x", while "/" gives nothing, which the removers refuse.
std::vector<std::string> components(const std::string& fixedPath) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= fixedPath.size()) {
    size_t end = fixedPath.find('/', start);
    if (end == std::string::npos) end = fixedPath.size();
    if (end > start) parts.push_back(fixedPath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// `name` must be a single component: O_NOFOLLOW guards just the last one, so a link earlier in a
// longer name would be followed.
UniqueFd openFolderAt(int dirfd, const std::string& name) {
  return UniqueFd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the folder that holds the last component of `parts`. On failure
// the fd is invalid and *failure tells why: Absent when a folder on the way
// is missing, BehindLink when one is a link, Failed otherwise.
UniqueFd openParent(const std::vector<std::string>& parts, RemovalResult* failure,
                    std::string* error) {
  *failure = RemovalResult::Failed;
  std::string root = systemRoot().empty() ? "/" : systemRoot();
  UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    *error = root + ": " + strerror(errno);
    return folder;
  }
  std::string walked;
  // Stops before the last component: for "usr", "lib", "x" it opens usr, then lib, and returns
  // lib.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += "/" + parts[i];
    UniqueFd next = openFolderAt(folder.get(), parts[i]);
    if (!next) {
      // Saved because fstatat below can overwrite errno. A link may be reported as ENOTDIR here,
      // so the link test has to come before the ENOTDIR one.
      int openError = errno;
      struct stat st;
      if (openError == ENOENT) {
        *failure = RemovalResult::Absent;
      } else if (fstatat(folder.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(st.st_mode)) {
        *failure = RemovalResult::BehindLink;
        *error = walked + " is a link";
      } else if (openError == ENOTDIR) {
        *error = walked + " is not a folder";
      } else {
        *error = walked + ": " + strerror(openError);
      }
      return next;
    }
    folder = std::move(next);
  }
  return folder;
}

bool removeFolderContents(int folder, dev_t device, int depth, const std::string& shown,
                          std::string* error) {
  if (depth > kMaxDepth) {
    *error = shown + ": nested too deeply";
    return false;
  }
  // fdopendir takes over its descriptor and closedir closes it; the duplicate leaves `folder` open
  // for the calls below.
  int listFd = dup(folder);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    *error = shown + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string path = shown + "/" + name;
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished after the listing counts as removed, as it does at the unlink
      // below.
      if (errno == ENOENT) continue;
      *error = path + ": " + strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      // Another device number means something is mounted here, so its contents are kept. Entries
      // removed before this point stay removed.
      if (st.st_dev != device) {
        *error = path + " is on another file system";
        return false;
      }
      UniqueFd inner = openFolderAt(folder, name);
      if (!inner) {
        *error = path + ": " + strerror(errno);
        return false;
      }
      if (!removeFolderContents(inner.get(), device, depth + 1, path, error)) return false;
    }
    if (unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      *error = path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

RemovalResult removeInstalledPath(const std::string& fixedPath, std::string* error) {
  std::vector<std::string> parts = components(fixedPath);
  if (parts.empty()) {
    *error = "refusing to remove the root folder";
    return RemovalResult::Failed;
  }
  RemovalResult failure;
  UniqueFd parent = openParent(parts, &failure, error);
  if (!parent) return failure;
  const std::string& name = parts.back();
  struct stat st;
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return RemovalResult::Absent;
    *error = fixedPath + ": " + strerror(errno);
    return RemovalResult::Failed;
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd folder = openFolderAt(parent.get(), name);
    if (!folder) {
      *error = fixedPath + ": " + strerror(errno);
      return RemovalResult::Failed;
    }
    // Depth 1 is this folder, so 64 nested levels are emptied and a 65th fails.
    if (!removeFolderContents(folder.get(), st.st_dev, 1, fixedPath, error))
      return RemovalResult::Failed;
  }
  if (unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return RemovalResult::Absent;
    *error = fixedPath + ": " + strerror(errno);
    return RemovalResult::Failed;
  }
  return RemovalResult::Removed;
}

RemovalResult removeEmptyInstalledFolder(const std::string& fixedPath, std::string* error) {
  std::vector<std::string> parts = components(fixedPath);
  if (parts.empty()) {
    *error = "refusing to remove the root folder";
    return RemovalResult::Failed;
  }
  RemovalResult failure;
  UniqueFd parent = openParent(parts, &failure, error);
  if (!parent) return failure;
  struct stat st;
  if (fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return RemovalResult::Absent;
  // The kernel refuses a folder that holds something, so no earlier check can be out of date by
  // the time of the removal.
  if (unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) == 0) return RemovalResult::Removed;
  if (errno == ENOTEMPTY || errno == EEXIST) return RemovalResult::NotEmpty;
  if (errno == ENOENT) return RemovalResult::Absent;
  *error = fixedPath + ": " + strerror(errno);
  return RemovalResult::Failed;
}

std::vector<std::string> installedPathsWithPrefix(const std::string& fixedFolder,
                                                  const std::string& prefix) {
  std::vector<std::string> parts = components(fixedFolder);
  parts.push_back(".");  // so openParent opens the folder itself
  RemovalResult failure;
  std::string error;
  // The reason is dropped: a folder that is missing, behind a link or unreadable gives an empty
  // list.
  UniqueFd folder = openParent(parts, &failure, &error);
  std::vector<std::string> found;
  if (!folder) return found;
  DIR* dir = fdopendir(folder.release());
  if (!dir) return found;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // A name shorter than the prefix compares as unequal, and an empty prefix matches every name.
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
      found.push_back(fixedFolder + "/" + name);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tolvern
