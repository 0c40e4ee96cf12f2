// The "uninstall" list of the uninstaller's bundle: what UninstallTool
// removes. An XML property list holding a dictionary:
//
//   "Remove"  array of paths: the installation, removed in this order
//   "Data"    array of paths: the settings and logs, removed only when asked
//   "RemoveIfEmpty"
//             array of folders: shared places the installation laid out,
//             removed last and only when nothing is left in them
//
// Paths are the fixed paths of the installed system (resolved under the
// system root when they are removed). A last component ending in "*" stands
// for every name in that folder that starts with what comes before the "*".
//
// The list and the post-uninstall script are read as root, so both must be
// files only root can change: root-owned, writable by nobody else, in
// folders only root can change (a folder anyone may write to counts only
// with its sticky bit set).
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tolvern {

struct UninstallList {
  std::vector<std::string> remove;
  std::vector<std::string> data;
  std::vector<std::string> removeIfEmpty;
};

/// Reads the list at `path`. False, with *error set, when the file is not
/// trusted, not a property list, not a dictionary, or holds anything but
/// texts in its arrays.
bool readUninstallList(const std::string& path, UninstallList* list, std::string* error);

/// The entries as concrete fixed paths, wildcards expanded against what is
/// installed (without following links). A wildcard that matches nothing
/// gives nothing.
std::vector<std::string> expandUninstallEntries(const std::vector<std::string>& entries);

/// Opens `path` (absolute; links in it are resolved first, then every folder
/// on the resolved path is checked) for reading when it is a regular file
/// that only root can change. Invalid, with *error set, otherwise.
UniqueFd openRootOnlyFile(const std::string& path, std::string* error);

}  // namespace tolvern
