/*
 * Finds the running executable through /proc/self/exe and offers the path in three forms, each
 * built on the one before: a caller's buffer, a malloc'ed copy and a string.
 */
#include "admin/getpath.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tolvern {
namespace {

// readlink of /proc/self/exe gives the resolved path of the executable.
std::optional<std::string> readExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    // readlink adds no terminator and cuts a long path without an error, so a full buffer counts
    // as too small. A path of 300 bytes fills 256, then fits in 512.
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int getExecutablePath(char* buffer, uint32_t* size) {
  if (!buffer || !size) return -1;
  std::optional<std::string> path = readExecutableLink();
  if (!path) return -1;
  uint32_t needed = static_cast<uint32_t>(path->size() + 1);
  uint32_t given = *size;
  *size = needed;
  if (needed > given) return -1;
  memcpy(buffer, path->c_str(), needed);
  return 0;
}

char* copyExecutablePath() {
  uint32_t size = 1024;
  char* buffer = static_cast<char*>(malloc(size));
  if (!buffer) return nullptr;
  if (getExecutablePath(buffer, &size) != -1) return buffer;
  // After a too-small answer, size holds the bytes needed: 1501 for a path of 1500, so the second
  // try gets 1502.
  uint32_t grown = size + 1;
  char* larger = static_cast<char*>(realloc(buffer, grown));
  if (!larger) {
    free(buffer);
    return nullptr;
  }
  if (getExecutablePath(larger, &grown) == 0) return larger;
  free(larger);
  return nullptr;
}

std::optional<std::string> executablePath() {
  char* path = copyExecutablePath();
  if (!path) return std::nullopt;
  std::string result(path);
  free(path);
  return result;
}

}  // namespace tolvern
