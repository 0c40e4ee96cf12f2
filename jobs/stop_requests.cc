/*
 * Passes a request to stop a run between processes as a small file in a private folder. The asking
 * side writes the user's id to a dot-named file and renames it to the run's id; that rename wakes
 * a StopRequestWatch, which reads the file back and hands both ids to its handler. Both sides open
 * the folder through openDirectory and then work from the descriptor it checked, so a folder that
 * fails the check is used by neither.
 */
#include "jobs/stop_requests.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <vector>

#include "jobs/run_state.h"
#include "platform/checked_directory.h"
#include "platform/fd_io.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

constexpr size_t kLargestRequestBytes = 64;

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Root's (or this user's when not root), and nobody else may do anything
// in it.
bool closedToOthers(const struct stat& st) {
  // One bit for group or others is enough to refuse: 0701 & 0077 leaves 01.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return false;
  uid_t self = geteuid();
  return st.st_uid == 0 || (self != 0 && st.st_uid == self);
}

UniqueFd openDirectory(const std::string& directory, bool create, std::string* error) {
  UniqueFd fd = openOrMakeDirectory(directory, create, 0700, error);
  if (!fd) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !closedToOthers(st)) {
    *error = directory + ": refusing it: it is not a folder of root's closed to everyone else";
    return UniqueFd();
  }
  return fd;
}

std::optional<uid_t> requesterIn(int directory, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO from holding up
  // the run loop before fstat can show it is no regular file.
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !closedToOthers(st) ||
      static_cast<size_t>(st.st_size) > kLargestRequestBytes)
    return std::nullopt;
  // The spare zero byte ends the text for strtoul even when all 64 bytes are filled.
  char text[kLargestRequestBytes + 1] = {};
  size_t got = readUpTo(fd.get(), text, kLargestRequestBytes);
  char* end = nullptr;
  errno = 0;
  unsigned long uid = strtoul(text, &end, 10);
  // "1000" and a newline gives 1000; "nobody" leaves end at the start and "12x" leaves it on the
  // x, so both are refused. The UINT_MAX test catches numbers that fit a 64-bit long but not a
  // uid_t.
  if (got == 0 || errno != 0 || end == text || (*end != '\n' && *end != '\0') || uid > UINT_MAX)
    return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace

std::string stopRequestsDirectory() { return systemPath("/var/run/tolvern/stop"); }

bool requestStop(uint64_t runID, uid_t requester, std::string* error,
                 const std::string& directory) {
  UniqueFd dir = openDirectory(directory, true, error);
  if (!dir) return false;
  const std::string name = runIDText(runID);
  uint64_t random = 0;
  (void)!getrandom(&random, sizeof random, GRND_NONBLOCK);
  const std::string aside = "." + name + "." + runIDText(random);
  UniqueFd fd(openat(dir.get(), aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  const std::string text = std::to_string(requester) + "\n";
  // The rename shows watchers a complete file in one step. It also replaces an older request for
  // the same run, and raises IN_MOVED_TO again when it does.
  if (!fd || !writeAll(fd.get(), text) ||
      renameat(dir.get(), aside.c_str(), dir.get(), name.c_str()) != 0) {
    *error = errnoText("cannot write " + directory + "/" + name);
    unlinkat(dir.get(), aside.c_str(), 0);
    return false;
  }
  return true;
}

void withdrawStopRequest(uint64_t runID, const std::string& directory) {
  std::string error;
  UniqueFd dir = openDirectory(directory, false, &error);
  if (dir) unlinkat(dir.get(), runIDText(runID).c_str(), 0);
}

bool StopRequestWatch::start(RunLoop& loop, Handler handler, std::string* error,
                             const std::string& directory) {
  directoryFd_ = openDirectory(directory, true, error);
  if (!directoryFd_) return false;
  // Must not block: readEvents reads until nothing is left, and a blocking read would then hang
  // the loop.
  inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    *error = errnoText("cannot watch " + directory);
    return false;
  }
  // Through the folder opened and checked: its name could be swapped.
  const std::string self = "/proc/self/fd/" + std::to_string(directoryFd_.get());
  if (inotify_add_watch(inotify_.get(), self.c_str(), IN_MOVED_TO | IN_ONLYDIR) < 0) {
    *error = errnoText("cannot watch " + directory);
    inotify_.reset();
    return false;
  }
  directory_ = directory;
  handler_ = std::move(handler);
  source_ = loop.addFdSource(inotify_.get(), [this] { readEvents(); });
  return true;
}

void StopRequestWatch::readEvents() {
  // Aligned because events are read in place, and large enough for an event with the longest file
  // name, without which read would fail.
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: all taken
    std::vector<std::string> names;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->len > 0 && (event->mask & IN_MOVED_TO)) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
    // The handler may stop jobs and spin the loop: nothing of the buffer is
    // used after it.
    for (const std::string& name : names) take(name);
  }
}

// The name is parsed first, so files not named by a run id are never opened. A request withdrawn
// before this point fails to open and is dropped quietly.
void StopRequestWatch::take(const std::string& name) {
  std::optional<uint64_t> runID = runIDFromText(name);
  if (!runID) return;
  std::optional<uid_t> requester = requesterIn(directoryFd_.get(), name);
  if (requester && handler_) handler_(*runID, *requester);
}

}  // namespace tolvern
