#include "platform/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "platform/paths.h"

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

}  // namespace

void logLine(std::string_view message) {
  int savedErrno = errno;
  std::string text(message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (sink()) {
    sink()(text);
  } else {
    std::string line = timestamp() + " " + processName() + "[" + std::to_string(getpid()) +
                       ":" + std::to_string(syscall(SYS_gettid)) + "] " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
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
