#include "platform/task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>

#include "platform/notification_center.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace tolvern {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

int closeRange(unsigned first, unsigned last) {
  return static_cast<int>(syscall(SYS_close_range, first, last, 0));
}

// Children whose Task was destroyed while they ran: each pidfd is watched on
// the loop it was launched from and reaped when the child ends.
class Reaper {
 public:
  void adopt(RunLoop& loop, UniqueFd pidfd) {
    int fd = pidfd.get();
    Orphan& orphan = orphans_[fd];
    orphan.pidfd = std::move(pidfd);
    orphan.watch = loop.addFdSource(fd, [this, fd] { reap(fd); });
  }

 private:
  struct Orphan {
    UniqueFd pidfd;
    RunLoopRegistration watch;
  };

  void reap(int fd) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) ==
            0 &&
        info.si_pid == 0) {
      return;  // still running (a spurious wake-up)
    }
    orphans_.erase(fd);
  }

  std::map<int, Orphan> orphans_;
};

Reaper& reaper() {
  // Never destroyed: orphans may still be watched while the process exits.
  alignas(Reaper) static unsigned char storage[sizeof(Reaper)];
  static Reaper* instance = ::new (static_cast<void*>(storage)) Reaper();
  return *instance;
}

// A duplicate at fd 3 or above, close-on-exec, so that moving it onto 0..2
// in the child never overwrites another source.
UniqueFd duplicateHigh(int fd) { return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];            // -1: inherit
  const int* keep;         // sorted, all above 2
  size_t keepCount;
  int errorFd;
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const ChildPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    sigaction(sig, &defaults, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    if (plan.stdio[target] >= 0 && dup2(plan.stdio[target], target) < 0) err = errno;
  }
  for (size_t i = 0; i < plan.keepCount && err == 0; ++i) {
    if (fcntl(plan.keep[i], F_SETFD, 0) < 0) err = errno;
  }
  if (err == 0) {
    // Close everything above 2 except the kept fds (sorted) and the error pipe.
    unsigned next = 3;
    for (size_t i = 0; i <= plan.keepCount; ++i) {
      unsigned keepFd = i < plan.keepCount ? static_cast<unsigned>(plan.keep[i]) : ~0U;
      if (keepFd > next) {
        unsigned last = keepFd == ~0U ? ~0U : keepFd - 1;
        // The error pipe must survive until exec closes it.
        unsigned errorFd = static_cast<unsigned>(plan.errorFd);
        if (errorFd >= next && errorFd <= last) {
          if (errorFd > next) closeRange(next, errorFd - 1);
          if (errorFd < last) closeRange(errorFd + 1, last);
        } else {
          closeRange(next, last);
        }
      }
      if (keepFd == ~0U) break;
      next = keepFd + 1;
    }
    execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  ssize_t ignored = write(plan.errorFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

Task::Task() : alive_(std::make_shared<bool>(true)) {}

Task::~Task() {
  *alive_ = false;
  endWatch_.cancel();
  if (!running_ || !pidfd_) return;
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
             WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    return;  // ended meanwhile: reaped now
  }
  reaper().adopt(loop_ ? *loop_ : currentRunLoop(), std::move(pidfd_));
}

void Task::setLaunchPath(std::string path) { launchPath_ = std::move(path); }
void Task::setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
void Task::setEnvironment(std::vector<std::string> environment) {
  environment_ = std::move(environment);
}

bool Task::setStandardInput(int fd) {
  stdin_ = duplicateHigh(fd);
  return stdin_.valid();
}
bool Task::setStandardOutput(int fd) {
  stdout_ = duplicateHigh(fd);
  return stdout_.valid();
}
bool Task::setStandardError(int fd) {
  stderr_ = duplicateHigh(fd);
  return stderr_.valid();
}

void Task::setInheritedFds(std::vector<int> fds) { inheritedFds_ = std::move(fds); }

void Task::setTerminationHandler(std::function<void(Task&)> handler) {
  terminationHandler_ = std::move(handler);
}

bool Task::launch(std::string* error) {
  if (pid_ != 0) {
    setError(error, "the task was already launched");
    return false;
  }
  if (launchPath_.empty()) {
    setError(error, "no launch path");
    return false;
  }

  // Everything the child needs is built before fork: it may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launchPath_.c_str()));
  for (auto& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment_) {
    for (auto& entry : *environment_) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  std::vector<int> keep;
  for (int fd : inheritedFds_) {
    if (fd > 2) keep.push_back(fd);
  }
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    setError(error, std::string("pipe2: ") + strerror(errno));
    return false;
  }
  UniqueFd errorRead(pipeFds[0]);
  UniqueFd errorWrite(pipeFds[1]);

  ChildPlan plan{launchPath_.c_str(),
                 argv.data(),
                 environment_ ? envp.data() : environ,
                 {stdin_.get(), stdout_.get(), stderr_.get()},
                 keep.data(),
                 keep.size(),
                 errorWrite.get()};

  // No handler of this process may run in the child before it has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) execChild(plan);
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    setError(error, std::string("fork: ") + strerror(forkErrno));
    return false;
  }
  errorWrite.reset();

  int childErrno = 0;
  ssize_t got;
  do {
    got = read(errorRead.get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    waitpid(pid, nullptr, 0);
    setError(error, "cannot execute " + launchPath_ + ": " + strerror(childErrno));
    return false;
  }

  UniqueFd pidfd(pidfdOpen(pid));
  if (!pidfd) {
    int openErrno = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    setError(error, std::string("pidfd_open: ") + strerror(openErrno));
    return false;
  }
  // The child's copies are what counts now; ours are no longer needed.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();

  pid_ = pid;
  pidfd_ = std::move(pidfd);
  running_ = true;
  watchForEnd();
  return true;
}

void Task::watchForEnd() {
  loop_ = &currentRunLoop();
  endWatch_ = loop_->addFdSource(pidfd_.get(), [this] { handlePidfdReadable(); });
}

void Task::handlePidfdReadable() {
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
             WEXITED | WNOHANG) != 0) {
    // Someone else reaped it (a waitpid(-1) elsewhere): the status is lost.
    recordEnd(CLD_EXITED, 0);
  } else if (info.si_pid == 0) {
    return;
  } else {
    recordEnd(info.si_code, info.si_status);
  }
  deliverEnd();
}

void Task::recordEnd(int code, int status) {
  running_ = false;
  if (code == CLD_EXITED) {
    terminationReason_ = TerminationReason::Exit;
  } else {
    terminationReason_ = TerminationReason::UncaughtSignal;
  }
  terminationStatus_ = status;
  endWatch_.cancel();
  pidfd_.reset();
}

void Task::deliverEnd() {
  std::shared_ptr<bool> alive = alive_;
  if (terminationHandler_) {
    auto handler = terminationHandler_;
    handler(*this);
    if (!*alive) return;
  }
  defaultCenter().postNotificationName(NSTaskDidTerminateNotification, nullptr, this);
}

bool Task::isRunning() const { return running_; }
bool Task::launched() const { return pid_ != 0; }
pid_t Task::processIdentifier() const { return pid_; }
int Task::terminationStatus() const { return running_ ? 0 : terminationStatus_; }
Task::TerminationReason Task::terminationReason() const { return terminationReason_; }

bool Task::sendSignal(int signalNumber) {
  if (!running_ || !pidfd_) return false;
  return pidfdSendSignal(pidfd_.get(), signalNumber) == 0;
}

bool Task::suspend() { return sendSignal(SIGSTOP); }
bool Task::resume() { return sendSignal(SIGCONT); }
bool Task::terminate() { return sendSignal(SIGTERM); }

bool Task::waitUntilExit() {
  if (pid_ == 0) return false;
  if (!running_) return true;
  siginfo_t info{};
  int result;
  do {
    result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    recordEnd(CLD_EXITED, 0);
  } else {
    recordEnd(info.si_code, info.si_status);
  }
  deliverEnd();
  return true;
}

}  // namespace tolvern
