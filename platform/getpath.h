// The absolute, link-resolved path of the running executable: the job runner
// starts the tool again with "-j", installation points the link and the
// service description at it, and the status report prints it.
//
// The path is the one the process was started with (the kernel's AT_EXECFN)
// through realpath, so it still names the tool after an upgrade has replaced
// the file by a rename; /proc/self/exe, which names the file that runs (and
// reads "... (deleted)" once it was replaced), serves only when that path
// does not resolve to the running file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvern {

/// Resolves the start path now and keeps it for every later lookup. Call it
/// at start, before the working directory changes (the path may be relative
/// to it) and before anyone can have replaced the file. A start path that
/// does not name the running file (a link the starter changed meanwhile) is
/// not kept: later lookups then use /proc/self/exe.
void rememberExecutablePath();

/// Writes the path into `buffer` of `*size` bytes and returns 0. Returns -1
/// on failure; when the buffer was too small, *size is set to the bytes
/// needed (length plus one). On success *size is set to the same.
int getExecutablePath(char* buffer, uint32_t* size);

/// A newly allocated copy of the path (free() it), or null on failure. Grows
/// its buffer once when 1024 bytes are not enough.
char* copyExecutablePath();

/// The same as a string; absent on failure.
std::optional<std::string> executablePath();

}  // namespace tolvern
