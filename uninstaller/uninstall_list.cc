/*
 * Turns a property list on disk into the paths an uninstall works through. readUninstallList gets
 * its descriptor from openRootOnlyFile, so the bytes it parses come from the very file whose owner
 * and mode were checked, and it hands over its three arrays together or not at all.
 * expandUninstallEntries is a separate step that looks at what is installed; entries it cannot
 * expand pass through unchanged for the caller to judge.
 */
#include "uninstaller/uninstall_list.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/fd_io.h"
#include "platform/plist_xml.h"
#include "uninstaller/path_removal.h"

namespace tolvern {
namespace {

constexpr size_t kMaxListBytes = 1 << 20;

// Without the sticky bit, write access to a folder lets others rename or replace root's files in
// it. So a root-owned folder with mode 1777 passes, one with 0777 does not, and a file gets no
// such exception.
bool onlyRootCanChange(const struct stat& st, bool folder) {
  if (st.st_uid != 0) return false;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
  return folder && (st.st_mode & S_ISVTX);
}

bool readTexts(const Dictionary& dictionary, const char* key, std::vector<std::string>* out,
               std::string* error) {
  const Value* value = dictionary.find(key);
  // A missing key counts as an empty array, so an empty dictionary is a valid list.
  if (!value) return true;
  if (!value->isArray()) {
    *error = std::string("\"") + key + "\" is not an array";
    return false;
  }
  for (const Value& item : value->array()) {
    if (!item.isString()) {
      *error = std::string("\"") + key + "\" holds something other than a path";
      return false;
    }
    out->push_back(item.string());
  }
  return true;
}

}  // namespace

UniqueFd openRootOnlyFile(const std::string& path, std::string* error) {
  char resolved[PATH_MAX];
  if (path.empty() || path[0] != '/' || !realpath(path.c_str(), resolved)) {
    *error = path + ": " + (path.empty() || path[0] != '/' ? "not an absolute path" : strerror(errno));
    return UniqueFd();
  }
  std::string file(resolved);
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked;
  size_t start = 1;
  // Each turn checks the open folder before opening the next name inside it. For /etc/a the turns
  // check "/", open "etc", check that, then open "a".
  for (;;) {
    struct stat st;
    if (!folder || fstat(folder.get(), &st) != 0) {
      *error = (walked.empty() ? "/" : walked) + ": " + strerror(errno);
      return UniqueFd();
    }
    if (!onlyRootCanChange(st, true)) {
      *error = (walked.empty() ? "/" : walked) + " may be changed by others than root";
      return UniqueFd();
    }
    size_t end = file.find('/', start);
    std::string name = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
    walked += "/" + name;
    if (end == std::string::npos) {
      UniqueFd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || fstat(fd.get(), &st) != 0) {
        *error = file + ": " + strerror(errno);
        return UniqueFd();
      }
      if (!S_ISREG(st.st_mode) || !onlyRootCanChange(st, false)) {
        *error = file + " is not a regular file that only root can change";
        return UniqueFd();
      }
      return fd;
    }
    // O_NOFOLLOW makes the open fail if a folder was swapped for a link after realpath resolved
    // the path.
    folder = UniqueFd(openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
}

bool readUninstallList(const std::string& path, UninstallList* list, std::string* error) {
  UniqueFd fd = openRootOnlyFile(path, error);
  if (!fd) return false;
  std::string text = readToEnd(fd.get());
  if (text.size() > kMaxListBytes) {
    *error = path + " is too large for an uninstall list";
    return false;
  }
  Value value;
  std::string parseError;
  if (!parseXmlPropertyList(text, &value, &parseError)) {
    *error = path + ": " + parseError;
    return false;
  }
  if (!value.isDictionary()) {
    *error = path + " does not hold a dictionary";
    return false;
  }
  // Filled on the side, since readTexts may have added some items before it meets a bad one; *list
  // stays untouched on failure.
  UninstallList read;
  std::string itemError;
  if (!readTexts(value.dictionary(), "Remove", &read.remove, &itemError) ||
      !readTexts(value.dictionary(), "Data", &read.data, &itemError) ||
      !readTexts(value.dictionary(), "RemoveIfEmpty", &read.removeIfEmpty, &itemError)) {
    *error = path + ": " + itemError;
    return false;
  }
  *list = std::move(read);
  return true;
}

std::vector<std::string> expandUninstallEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> paths;
  for (const std::string& entry : entries) {
    size_t slash = entry.rfind('/');
    if (entry.empty() || entry.back() != '*' || slash == std::string::npos) {
      paths.push_back(entry);
      continue;
    }
    std::string folder = entry.substr(0, slash);
    // Drops the slash and the star: "/a/b*" has size 5 and its slash at 2, so one character, "b",
    // is left.
    std::string prefix = entry.substr(slash + 1, entry.size() - slash - 2);
    if (prefix.find('*') != std::string::npos || folder.empty()) {
      paths.push_back(entry);  // refused later as it stands
      continue;
    }
    for (std::string& found : installedPathsWithPrefix(folder, prefix)) paths.push_back(found);
  }
  return paths;
}

}  // namespace tolvern
