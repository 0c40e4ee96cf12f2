/*
 * Finds the bundle's folder and builds paths to pieces inside it. Each lookup first rejects names
 * that could lead out of the folder, then joins the path, then checks the file system, so a path
 * is returned only for a regular file.
 */
#include "uninstaller/bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {
namespace {

// stat() follows links, so a link to a file counts and a dangling one does not.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name of one path component: no separator, not "." or "..".
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Trailing slashes are cut so that joined paths have a single separator: "/app/" becomes "/app". A
// lone "/" is kept.
Bundle::Bundle(std::string directory) : directory_(std::move(directory)) {
  while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

std::optional<Bundle> Bundle::mainBundle() {
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved)) return std::nullopt;
  std::string executable(resolved);
  size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // An executable directly under the root has its slash at 0, where substr would give an empty
  // folder.
  return Bundle(slash == 0 ? "/" : executable.substr(0, slash));
}

std::optional<std::string> Bundle::pathForResource(std::string_view name,
                                                   std::string_view type) const {
  if (!isPlainName(name) || type.find('/') != std::string_view::npos) return std::nullopt;
  std::string path = directory_ + "/Resources/" + std::string(name);
  if (!type.empty()) path += "." + std::string(type);
  if (!isRegularFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> Bundle::pathForAuxiliaryExecutable(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  std::string path = directory_ + "/" + std::string(name);
  if (!isRegularFile(path) || access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace tolvern
