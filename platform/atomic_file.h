// Whole-file replacement for the small files the daemon and the service
// switching keep (the PID file, service descriptions, unit files, parked
// state): a fresh temporary file beside the target, written, synced and
// renamed over it, so a reader sees the old file or the new one, never a
// part of either. Reading the same files back follows no symbolic link.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

/// Replaces `path` with `content` (mode `mode`, root-owned when this process
/// is root). The temporary file is created with O_EXCL and O_NOFOLLOW in the
/// target's directory, so a link planted there is never written through.
/// False with *error set (when non-null) on failure; the target is then as
/// it was.
bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         std::string* error);

/// The same inside the directory open on `dirFd` (`name` one component;
/// `dirName` names the directory in *error). Without `sync` neither the file
/// nor the directory is flushed: for a file that is written again soon and
/// whose loss in a power cut costs nothing.
bool writeFileAtomicallyAt(int dirFd, const std::string& dirName, const std::string& name,
                           std::string_view content, mode_t mode, bool sync, std::string* error);

/// The whole content of the regular file `path`, opened without following a
/// symbolic link; absent with *error set when it cannot be read or is not a
/// regular file. Files above `maximumBytes` are refused.
std::optional<std::string> readSmallFile(const std::string& path, std::string* error,
                                         size_t maximumBytes = 1 << 20);

}  // namespace tolvern
