// The absolute, link-resolved path of the running executable: the job runner
// starts the tool again with "-j", installation points the link and the
// service description at it, and the status report prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvern {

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
