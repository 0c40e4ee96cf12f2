// Whole reads and writes on file descriptors, retrying short transfers and
// EINTR, so callers never hand-roll the loops.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvern {

/// Reads until `length` bytes arrived, the input ended or an error came;
/// returns how many bytes were read.
size_t readUpTo(int fd, void* data, size_t length);

/// Everything up to the end of input (what arrived before an error).
std::string readToEnd(int fd);

/// Writes all of `data`; false on an error.
bool writeAll(int fd, const void* data, size_t length);
inline bool writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

/// As writeAll, on a socket, without SIGPIPE when the peer has gone.
bool sendAll(int fd, const void* data, size_t length);

}  // namespace tolvern
