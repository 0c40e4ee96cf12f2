// Removal of one installed path under the system root without ever
// following a symbolic link: every folder on the way is opened relative to
// the one before with O_NOFOLLOW, a link at the path itself is removed as a
// link, and a folder is emptied entry by entry without leaving its file
// system. So a link placed inside the installation cannot turn a removal
// into one of something outside it.
#pragma once

#include <string>
#include <vector>

namespace tolvern {

enum class RemovalResult { Removed, Absent, Failed };

/// Removes `fixedPath` (absolute, plain) under the system root: a file or
/// link is unlinked, a folder removed with everything in it. Absent when
/// nothing is there (or a folder on the way is missing). Failed, with
/// *error set, when a folder on the way is a link or not a folder, or a
/// removal fails.
RemovalResult removeInstalledPath(const std::string& fixedPath, std::string* error);

/// The names in folder `fixedFolder` under the system root that start with
/// `prefix`, as fixed paths, sorted; the folder is opened as above. Empty
/// when the folder is missing.
std::vector<std::string> installedPathsWithPrefix(const std::string& fixedFolder,
                                                  const std::string& prefix);

}  // namespace tolvern
