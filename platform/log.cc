#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::string& processName() {
  static std::string name = program_invocation_short_name;
  return name;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

// How long one line may wait for a terminal or pipe that takes nothing.
constexpr int kStandardErrorPatienceMs = 100;

// Standard error as the log writes it. A terminal or pipe is reopened
// non-blocking through /proc (its own open file description, so the flags
// the caller's programs share stay as they were); a socket is sent to
// without waiting; anything else (a regular file) is written as it is. Fd 2
// is looked at before every line, since it may be replaced.
class StandardErrorWriter {
 public:
  void write(const std::string& line) {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return;
    if (!known_ || st.st_dev != device_ || st.st_ino != inode_) choose(st);
    const char* data = line.data();
    size_t left = line.size();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (left > 0) {
      ssize_t n = socket_ ? send(STDERR_FILENO, data, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd(), data, left);
      if (n > 0) {
        data += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      bool full = error == EAGAIN || error == EWOULDBLOCK;
      if (full && !stalled_ && waitWritable(start)) continue;
      // Nothing taken for a moment (or an error): give the rest up, and do
      // not wait again until a line goes through whole.
      stalled_ = full;
      return;
    }
    stalled_ = false;
  }

 private:
  void choose(const struct stat& st) {
    known_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    stalled_ = false;
    socket_ = S_ISSOCK(st.st_mode);
    reopened_.reset();
    if (S_ISFIFO(st.st_mode) || isatty(STDERR_FILENO))
      reopened_.reset(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }

  int fd() const { return reopened_ ? reopened_.get() : STDERR_FILENO; }

  bool waitWritable(const struct timespec& start) const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spentMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spentMs >= kStandardErrorPatienceMs) return false;
    struct pollfd p = {socket_ ? STDERR_FILENO : fd(), POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(kStandardErrorPatienceMs - spentMs)) > 0;
  }

  bool known_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool socket_ = false;
  bool stalled_ = false;
  UniqueFd reopened_;
};

StandardErrorWriter& standardError() {
  static StandardErrorWriter writer;
  return writer;
}

// Lines waiting for the last StandardErrorHold to end.
int gHoldDepth = 0;
std::string& heldLines() {
  static std::string lines;
  return lines;
}

}  // namespace

StandardErrorHold::StandardErrorHold() {
  std::lock_guard<std::mutex> lock(logMutex());
  ++gHoldDepth;
}

StandardErrorHold::~StandardErrorHold() {
  int savedErrno = errno;
  std::lock_guard<std::mutex> lock(logMutex());
  if (--gHoldDepth == 0 && !heldLines().empty()) {
    standardError().write(heldLines());
    heldLines().clear();
  }
  errno = savedErrno;
}

void writeToStandardError(std::string_view text) {
  int savedErrno = errno;
  std::lock_guard<std::mutex> lock(logMutex());
  if (gHoldDepth > 0) {
    heldLines().append(text);
  } else {
    standardError().write(std::string(text));
  }
  errno = savedErrno;
}

void logLine(std::string_view message) {
  int savedErrno = errno;
  std::string text(message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (sink()) {
    sink()(text);
  } else {
    std::string line = timestamp() + " " + processName() + "[" + std::to_string(getpid()) +
                       ":" + std::to_string(syscall(SYS_gettid)) + "] " + text + "\n";
    if (gHoldDepth > 0) {
      heldLines() += line;
    } else {
      standardError().write(line);
    }
    if (!usingTestRoot()) syslog(LOG_NOTICE, "%s", text.c_str());
  }
  errno = savedErrno;
}

void logMessage(const char* format, ...) {
  int savedErrno = errno;
  va_list ap;
  va_start(ap, format);
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, n);
  } else if (n >= 0) {
    text.resize(n + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(n);
  }
  va_end(ap);
  errno = savedErrno;
  logLine(text);
}

void setLogProcessName(std::string name) {
  std::lock_guard<std::mutex> lock(logMutex());
  processName() = std::move(name);
}

void setLogSinkForTesting(std::function<void(const std::string&)> s) {
  std::lock_guard<std::mutex> lock(logMutex());
  sink() = std::move(s);
}

}  // namespace tolvern
