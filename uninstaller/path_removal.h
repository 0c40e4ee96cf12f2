// Removal of one installed path under the system root without ever
// following a symbolic link: every folder on the way is opened relative to
// the one before with O_NOFOLLOW, a link at the path itself is removed as a
// link, and a folder is emptied entry by entry without leaving its file
// system. So a link placed inside the installation cannot turn a removal
// into one of something outside it.
//
// A path reached through a link on the way (as "/lib/systemd/system/x" is
// where /lib links to usr/lib, or "/var/run/x" where /var/run links to
// /run) is left alone: the list names the same file by its real path too.
#pragma once

#include <string>
#include <vector>

namespace tolvern {

enum class RemovalResult {
  Removed,
  Absent,      // nothing there, or a folder on the way is missing
  BehindLink,  // a folder on the way is a link: nothing removed (*error says which)
  NotEmpty,    // removeEmptyInstalledFolder only: the folder holds something
  Failed,      // *error says why
};

/// Removes `fixedPath` (absolute, plain) under the system root: a file or
/// link is unlinked, a folder removed with everything in it. Failed when a
/// folder on the way is not a folder, or a removal fails.
RemovalResult removeInstalledPath(const std::string& fixedPath, std::string* error);

/// Removes the folder `fixedPath` under the system root when it is empty;
/// NotEmpty otherwise. Absent when it is missing or is not a folder (a link
/// or file there is left alone).
RemovalResult removeEmptyInstalledFolder(const std::string& fixedPath, std::string* error);

/// The names in folder `fixedFolder` under the system root that start with
/// `prefix`, as fixed paths, sorted; the folder is opened as above. Empty
/// when the folder is missing.
std::vector<std::string> installedPathsWithPrefix(const std::string& fixedFolder,
                                                  const std::string& prefix);

}  // namespace tolvern
