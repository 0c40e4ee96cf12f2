/*
 * Moves whole buffers over file descriptors by repeating the system call after short transfers and
 * signal interruptions, with write and send sharing one template that takes the call as a
 * callable.
 */
#include "platform/fd_io.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvern {
namespace {

template <typename Transfer>
bool transferAll(const void* data, size_t length, Transfer transfer) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = transfer(p, length);
    if (n < 0 && errno == EINTR) continue;
    // Zero is a failure too, since repeating a transfer that moves nothing could loop forever; a
    // `length` of zero never gets here and succeeds.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

size_t readUpTo(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, p + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    // End of input and errors leave the loop alike, so a short count alone does not tell the
    // caller which one it was.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool writeAll(int fd, const void* data, size_t length) {
  return transferAll(data, length, [fd](const char* p, size_t n) { return write(fd, p, n); });
}

bool sendAll(int fd, const void* data, size_t length) {
  return transferAll(data, length,
                     [fd](const char* p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); });
}

}  // namespace tolvern
