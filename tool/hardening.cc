#include "tool/hardening.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process_context.h"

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

}  // namespace

void hardenProcess(int& argc, char**& argv) {
  if (argc < 1 || !argv || !argv[0]) {
    argc = 1;
    argv = kFallbackArgv;
  }
  openStandardDescriptors();
  markDescriptorsCloseOnExec();
  disableCoreDumps();
}

void restoreCoreLimitForExec() {
  if (processContext().startCoreLimit) setrlimit(RLIMIT_CORE, &*processContext().startCoreLimit);
}

}  // namespace tolvern
