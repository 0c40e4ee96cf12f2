#include "platform/task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>

#include "platform/notification_center.h"
#include "platform/signal_dispositions.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

extern char** environ;

namespace tolvern {

namespace {

int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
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

// Everything the child needs between its start and its exec, built before
// it starts: the child shares this process's memory until the exec, so it
// only reads this and makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdio[3];            // moved onto 0..2; -1 keeps the inherited one
  const int* keep;         // sorted, all above 2: kept open at their numbers
  size_t keepCount;
  SignalBits resetSignals;  // handlers of this process, back to SIG_DFL
  bool newSession;         // the child leads a session of its own
  int error;               // set by the child when it cannot exec
};

// Moves the standard streams into place, keeps the listed fds (clearing
// their close-on-exec flag), closes every other fd above 2.
int arrangeChildFds(const ChildPlan& plan) {
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && dup2(plan.stdio[target], target) < 0) return errno;
  }
  unsigned next = 3;
  for (size_t i = 0; i < plan.keepCount; ++i) {
    const auto fd = static_cast<unsigned>(plan.keep[i]);
    if (fcntl(plan.keep[i], F_SETFD, 0) < 0) return errno;
    // An fd that is not open is no failure: there is nothing to close.
    if (fd > next) syscall(SYS_close_range, next, fd - 1, 0);
    next = fd + 1;
  }
  if (syscall(SYS_close_range, next, ~0U, 0) != 0) return errno;
  return 0;
}

// The child: runs on its own stack in this process's memory until the exec.
// Signals are all blocked on entry; the handlers this process installed
// are reset before any is unblocked, so none of them ever runs here.
// Ignored signals stay ignored, as across any exec.
int childMain(void* argument) {
  auto* plan = static_cast<ChildPlan*>(argument);
  resetSignalsToDefault(plan->resetSignals);
  if (plan->newSession && setsid() < 0) {
    plan->error = errno;
    _exit(127);
  }
  if (int fdError = arrangeChildFds(*plan); fdError != 0) {
    plan->error = fdError;
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan->path, plan->argv, plan->envp);
  plan->error = errno;
  _exit(127);
}

// Starts the child of `plan`, which has exec'd by the time this returns.
// The child's stack lives here: the parent is held (CLONE_VFORK) until the
// exec or the child's end. *pidfd gets a pidfd made with the child itself,
// so no other process can ever stand behind it. 0, or the error number.
int spawnChild(ChildPlan& plan, pid_t* pid, UniqueFd* pidfd) {
  constexpr size_t kStackSize = 64 * 1024;
  auto stack = std::make_unique_for_overwrite<std::byte[]>(kStackSize);
  auto top = reinterpret_cast<uintptr_t>(stack.get() + kStackSize) & ~uintptr_t{15};
  plan.error = 0;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int fd = -1;
  pid_t child = clone(childMain, reinterpret_cast<void*>(top),
                      CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &fd);
  int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) return cloneError;
  UniqueFd own(fd);
  if (plan.error != 0) {
    // It has ended: reap it.
    siginfo_t info{};
    waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(own.get()), &info, WEXITED);
    return plan.error;
  }
  *pid = child;
  *pidfd = std::move(own);
  return 0;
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
void Task::setNewSession(bool newSession) { newSession_ = newSession; }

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

  // Everything the child needs is built before the spawn.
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

  ChildPlan plan{launchPath_.c_str(),
                 argv.data(),
                 environment_ ? envp.data() : environ,
                 {stdin_.get(), stdout_.get(), stderr_.get()},
                 keep.data(),
                 keep.size(),
                 caughtSignals(),
                 newSession_,
                 0};
  pid_t pid = 0;
  UniqueFd pidfd;
  if (int spawnError = spawnChild(plan, &pid, &pidfd); spawnError != 0) {
    setError(error, "cannot execute " + launchPath_ + ": " + strerror(spawnError));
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
