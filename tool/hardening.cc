#include "tool/hardening.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/getpath.h"
#include "platform/fd_io.h"
#include "platform/process_context.h"
#include "platform/signal_dispositions.h"
#include "platform/unique_fd.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tolvern {
namespace {

char kProgramName[] = "TolvernTool";
char* kFallbackArgv[] = {kProgramName, nullptr};

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened != fd) abort();  // cannot happen: the lowest free fd is `fd`
  }
}

void markDescriptorsCloseOnExec() {
  if (syscall(__NR_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  int own = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(dir);
}

void disableCoreDumps() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_CORE, &limit) == 0) {
    processContext().startCoreLimit = limit;
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
  }
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The limits a caller may have lowered (or raised) for its own programs,
// with their names in /proc/PID/limits. The core-file size is not among
// them: core dumps stay off while the tool runs.
struct LimitName {
  int resource;
  const char* name;
};
constexpr LimitName kResetLimits[] = {
    {RLIMIT_CPU, "Max cpu time"},
    {RLIMIT_FSIZE, "Max file size"},
    {RLIMIT_DATA, "Max data size"},
    {RLIMIT_STACK, "Max stack size"},
    {RLIMIT_RSS, "Max resident set"},
    {RLIMIT_NPROC, "Max processes"},
    {RLIMIT_NOFILE, "Max open files"},
    {RLIMIT_MEMLOCK, "Max locked memory"},
    {RLIMIT_AS, "Max address space"},
    {RLIMIT_LOCKS, "Max file locks"},
    {RLIMIT_SIGPENDING, "Max pending signals"},
    {RLIMIT_MSGQUEUE, "Max msgqueue size"},
    {RLIMIT_NICE, "Max nice priority"},
    {RLIMIT_RTPRIO, "Max realtime priority"},
    {RLIMIT_RTTIME, "Max realtime timeout"},
};

// One value of /proc/PID/limits: a decimal number or "unlimited".
bool parseLimitValue(const char*& cursor, rlim_t* value) {
  while (*cursor == ' ') ++cursor;
  if (strncmp(cursor, "unlimited", 9) == 0) {
    cursor += 9;
    *value = RLIM_INFINITY;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long number = strtoull(cursor, &end, 10);
  if (end == cursor || errno != 0) return false;
  cursor = end;
  *value = static_cast<rlim_t>(number);
  return true;
}

// The soft and hard limit named `name` in the text of /proc/PID/limits.
std::optional<struct rlimit> findLimit(const std::string& text, const char* name) {
  size_t length = strlen(name);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The name column is padded with spaces, so "Max file size" does not
    // match "Max file locks".
    if (text.compare(at, length, name) == 0 && at + length < end && text[at + length] == ' ') {
      const char* cursor = text.c_str() + at + length;
      struct rlimit limit;
      if (parseLimitValue(cursor, &limit.rlim_cur) && parseLimitValue(cursor, &limit.rlim_max))
        return limit;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string limitsOfProcessOne() {
  UniqueFd fd(open("/proc/1/limits", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd ? readToEnd(fd.get()) : std::string();
}

void resetResourceLimits() {
  std::string serviceLimits = limitsOfProcessOne();
  for (const LimitName& entry : kResetLimits) {
    std::optional<struct rlimit> wanted = findLimit(serviceLimits, entry.name);
    if (!wanted) {
      struct rlimit current;
      if (getrlimit(entry.resource, &current) != 0) continue;
      current.rlim_cur = current.rlim_max;
      wanted = current;
    }
    if (setrlimit(entry.resource, &*wanted) == 0) continue;
    // Without the right to raise a hard limit the soft one still goes up
    // to the hard limit there is.
    struct rlimit current;
    if (getrlimit(entry.resource, &current) != 0) continue;
    current.rlim_cur = std::min(wanted->rlim_cur, current.rlim_max);
    setrlimit(entry.resource, &current);
  }
}

// Interval timers outlive an exec: one the caller armed would end the run
// with SIGALRM, SIGVTALRM or SIGPROF at the moment of its choosing.
void disarmIntervalTimers() {
  const struct itimerval off = {};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) setitimer(timer, &off, nullptr);
}

void doNothing(int) {}

// A caught signal goes back to its default action in every program this
// process starts; an ignored one would stay ignored there.
void catchWithoutEffect(int signalNumber, int flags) {
  struct sigaction action = {};
  action.sa_handler = doNothing;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  setSignalAction(signalNumber, action);
}

void ignore(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  setSignalAction(signalNumber, action);
}

}  // namespace

void hardenProcess(int& argc, char**& argv) {
  if (argc < 1 || !argv || !argv[0]) {
    argc = 1;
    argv = kFallbackArgv;
  }
  openStandardDescriptors();
  markDescriptorsCloseOnExec();
  disableCoreDumps();
  // Before the working directory may change: the path can be relative to it.
  rememberExecutablePath();
  resetCallerProcessState();
}

void resetCallerProcessState() {
  if (getuid() == 0 || geteuid() != 0) return;
  umask(022);
  if (chdir("/") != 0) abort();  // "/" always exists
  resetResourceLimits();
  disarmIntervalTimers();
  catchWithoutEffect(SIGPIPE, SA_RESTART);
  // A file-size hard limit the caller lowered stays where root cannot raise
  // it (no CAP_SYS_RESOURCE): a write past it fails instead.
  catchWithoutEffect(SIGXFSZ, SA_RESTART);
  catchWithoutEffect(SIGTSTP, SA_RESTART);
  ignore(SIGTTOU);
}

void restoreCoreLimitForExec() {
  std::optional<struct rlimit> limit = processContext().startCoreLimit;
  if (const char* handed = getenv(kJobCoreLimitVariable)) {
    if (std::optional<struct rlimit> parsed = parseCoreLimitText(handed)) limit = parsed;
    unsetenv(kJobCoreLimitVariable);
  }
  if (limit) setrlimit(RLIMIT_CORE, &*limit);
}

}  // namespace tolvern
