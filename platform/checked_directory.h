// Folders that someone other than the tool chose or fills (a setting names
// one, configuration management drops files into another), which the tool,
// running as root, reads from or writes into. Such a folder is treated as
// hostile: it is opened one component at a time without following any
// symbolic link (so a link planted anywhere along the path, or a folder
// swapped for one meanwhile, is refused rather than followed), and files are
// then opened, created and renamed through the folder's descriptor only.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tolvern {

/// Opens the directory at the absolute `path` without following a symbolic
/// link in any of its components ("." and ".." are refused too). An invalid
/// fd with *error set when it cannot; *missing (when given) tells that a
/// component does not exist.
UniqueFd openDirectoryWithoutLinks(const std::string& path, std::string* error,
                                   bool* missing = nullptr);

/// Opens the folder at the absolute `path` for reading (its last component
/// not through a link; the system's own links above it, such as /var/run,
/// are followed), made first with its missing parents when `create`: the
/// parents 0755, the folder itself `mode`. An invalid fd with *error when it
/// cannot. What was opened is the caller's to check.
UniqueFd openOrMakeDirectory(const std::string& path, bool create, mode_t mode,
                             std::string* error);

/// Whether the opened `st` may be trusted by root: owned by root (or, in a
/// process that is not root, by its own user) and writable by neither group
/// nor others. *why says why not.
bool ownedAndGuarded(const struct stat& st, std::string* why);

/// Whether the opened `st` may be trusted by root as a file of its own: a
/// regular file with one link and ownedAndGuarded(). *why says why not.
bool isTrustedFile(const struct stat& st, std::string* why);

/// Why an open refused with `error` failed, in words (a link where
/// O_NOFOLLOW met one, a folder or a device where a file was expected).
std::string describeOpenFailure(int error);

/// Opens the regular file `name` (one component) of the directory `dirFd`
/// for reading, without following a link, and refuses it unless it is a
/// regular file isTrustedFile() takes. *st gets its
/// attributes. An invalid fd with *why when refused or not opened.
UniqueFd openTrustedFileAt(int dirFd, std::string_view name, struct stat* st, std::string* why);

}  // namespace tolvern
