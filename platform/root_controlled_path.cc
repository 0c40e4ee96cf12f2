/*
 * Decides whether anyone but root and one accepted user could change what an absolute path leads
 * to. It walks the path one component at a time, checking the owner and write bits of each file or
 * folder before going deeper, and follows symbolic links itself by putting their targets on the
 * stack of pending components. The first failure ends the walk with its reason in *why, which must
 * not be null.
 */
#include "platform/root_controlled_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace tolvern {
namespace {

// Counted over the whole walk, so two links that point at each other end it at the 41st step.
constexpr int kMaxLinks = 40;  // as the kernel's own limit

bool fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

// Why someone else than root and `runner` may change the entry `st`
// describes at `path`; empty when no one can.
std::string othersMayChange(const std::string& path, const struct stat& st, uid_t runner) {
  // An owner can change the mode at will, so a foreign owner is refused whatever the write bits
  // say.
  if (st.st_uid != 0 && st.st_uid != runner)
    return path + " is owned by user " + std::to_string(st.st_uid);
  // The sticky bit makes no difference: a folder with mode 1777 is refused too.
  if (st.st_mode & S_IWOTH) return path + " is writable by others";
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
    return path + " is writable by group " + std::to_string(st.st_gid);
  return "";
}

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // With "a/" the last round starts at the end of the text, finds an empty part and drops it;
  // start then passes the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

}  // namespace

bool onlyRootCanChange(const std::string& path, bool mayBeMissing, std::string* why,
                       std::optional<uid_t> runnerUid) {
  const uid_t runner = runnerUid.value_or(geteuid());
  if (path.empty() || path[0] != '/') return fail(why, path + " is not an absolute path");
  // The folder the walk starts from and may not leave upwards.
  const std::string& root = systemRoot();
  std::string top = "/";
  std::string rest = path;
  // The added "/" keeps a root "/t/r" from matching "/t/rx". For "/t/r/etc/x" the walk starts at
  // "/t/r" with "/etc/x" left to follow.
  if (!root.empty() && path.compare(0, root.size() + 1, root + "/") == 0) {
    top = root;
    rest = path.substr(root.size());
  }
  std::vector<std::string> pending = componentsOf(rest);
  std::string dir = top;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return fail(why, dir + " cannot be examined: " + strerror(errno));
  if (std::string others = othersMayChange(dir, st, runner); !others.empty())
    return fail(why, others);
  int links = 0;
  // Components still to follow, last first.
  std::vector<std::string> stack(pending.rbegin(), pending.rend());
  while (!stack.empty()) {
    const std::string name = stack.back();
    stack.pop_back();
    if (name == "..") {
      // Links are never part of dir, so cutting its last name gives the true parent, which was
      // checked on the way down.
      if (dir != top) dir = parentOf(dir);
      continue;
    }
    const std::string at = joined(dir, name);
    if (lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT && mayBeMissing) return true;  // only root may create it in `dir`
      return fail(why, at + " cannot be examined: " + strerror(errno));
    }
    // This comes before the check of the write bits because Linux shows links with mode 0777,
    // which othersMayChange would refuse.
    if (S_ISLNK(st.st_mode)) {
      // In a folder only root may change, only root placed the link.
      if (++links > kMaxLinks) return fail(why, path + " goes through too many links");
      char target[PATH_MAX];
      const ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
      if (n < 0) return fail(why, at + " cannot be read: " + strerror(errno));
      const std::string to(target, static_cast<size_t>(n));
      std::vector<std::string> parts = componentsOf(to);
      if (to[0] == '/') {
        // An absolute target leaves a test root: it is checked from "/".
        dir = "/";
        top = "/";
        if (lstat("/", &st) != 0) return fail(why, "/ cannot be examined");
        if (std::string others = othersMayChange("/", st, runner); !others.empty())
          return fail(why, others);
      }
      // The target goes on top of what is left: with "z" pending, a link to "lib/y" makes the walk
      // take lib, then y, then z. A relative target starts from dir, the link's own folder.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
      continue;
    }
    if (std::string others = othersMayChange(at, st, runner); !others.empty())
      return fail(why, others);
    if (stack.empty()) return true;
    if (!S_ISDIR(st.st_mode)) return fail(why, at + " is not a folder");
    dir = at;
  }
  // Reached when the path is the top folder itself or its last step was ".." or a link to "/"; dir
  // has been checked by then.
  return true;
}

}  // namespace tolvern
