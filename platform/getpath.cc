#include "platform/getpath.h"

#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvern {
namespace {

// What rememberExecutablePath() settled: unset until it ran; then the
// resolved start path, or absent when only /proc/self/exe will do.
struct Remembered {
  bool settled = false;
  std::optional<std::string> startPath;
};

Remembered& remembered() {
  static Remembered value;
  return value;
}

// The path the process was started with, resolved, when it names the file
// that runs: the starter chooses that path (a set-user-ID tool's caller
// too), so a name that leads elsewhere by now is not taken.
std::optional<std::string> resolvedStartPath() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (!started || !*started) return std::nullopt;
  char* resolved = realpath(started, nullptr);
  if (!resolved) return std::nullopt;
  std::string path(resolved);
  free(resolved);
  struct stat named, running;
  if (stat(path.c_str(), &named) != 0 || stat("/proc/self/exe", &running) != 0 ||
      named.st_dev != running.st_dev || named.st_ino != running.st_ino)
    return std::nullopt;
  return path;
}

// readlink of /proc/self/exe gives the resolved path of the executable.
std::optional<std::string> readExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> lookUp() {
  const Remembered& kept = remembered();
  std::optional<std::string> path = kept.settled ? kept.startPath : resolvedStartPath();
  return path ? path : readExecutableLink();
}

}  // namespace

void rememberExecutablePath() {
  remembered().startPath = resolvedStartPath();
  remembered().settled = true;
}

int getExecutablePath(char* buffer, uint32_t* size) {
  if (!buffer || !size) return -1;
  std::optional<std::string> path = lookUp();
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
