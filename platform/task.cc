#include "platform/task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

// What the child does between its start and the exec, as posix_spawn file
// actions, in order: the standard streams moved into place, the kept fds
// (sorted, all above 2) made inheritable, every other fd above 2 closed.
class ChildFdPlan {
 public:
  ChildFdPlan() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~ChildFdPlan() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  ChildFdPlan(const ChildFdPlan&) = delete;
  ChildFdPlan& operator=(const ChildFdPlan&) = delete;

  /// 0, or the error number when an action cannot be recorded.
  int build(const int stdio[3], const std::vector<int>& keep) {
    if (!ok_) return ENOMEM;
    for (int target = 0; target < 3; ++target) {
      if (stdio[target] >= 0) add(posix_spawn_file_actions_adddup2(&actions_, stdio[target], target));
    }
    // dup2 of an fd onto itself clears its close-on-exec flag.
    for (int fd : keep) add(posix_spawn_file_actions_adddup2(&actions_, fd, fd));
    int next = 3;
    for (int fd : keep) {
      // Closing an fd that is not open is no failure of the spawn.
      for (; next < fd; ++next) add(posix_spawn_file_actions_addclose(&actions_, next));
      next = fd + 1;
    }
    add(posix_spawn_file_actions_addclosefrom_np(&actions_, next));
    return error_;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  void add(int result) {
    if (error_ == 0) error_ = result;
  }

  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
  int error_ = 0;
};

// The child's signal state: an empty mask. posix_spawn itself resets every
// caught signal to its default action in the child before it unblocks any,
// so no handler of this process ever runs there; ignored signals stay
// ignored, as across any exec.
class ChildSignalPlan {
 public:
  ChildSignalPlan() {
    ok_ = posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) return;
    sigset_t empty;
    sigemptyset(&empty);
    ok_ = posix_spawnattr_setsigmask(&attributes_, &empty) == 0 &&
          posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~ChildSignalPlan() { posix_spawnattr_destroy(&attributes_); }
  ChildSignalPlan(const ChildSignalPlan&) = delete;
  ChildSignalPlan& operator=(const ChildSignalPlan&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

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

  const int stdio[3] = {stdin_.get(), stdout_.get(), stderr_.get()};
  ChildFdPlan fdPlan;
  ChildSignalPlan signalPlan;
  if (int planError = fdPlan.build(stdio, keep); planError != 0 || !signalPlan.ok()) {
    setError(error, std::string("cannot prepare the child: ") + strerror(planError ? planError : ENOMEM));
    return false;
  }

  // posix_spawn returns once the child has exec'd, or with the exec's error
  // after the failed child has ended (it is reaped then).
  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, launchPath_.c_str(), fdPlan.actions(), signalPlan.attributes(),
                               argv.data(), environment_ ? envp.data() : environ);
  if (spawnError != 0) {
    setError(error, "cannot execute " + launchPath_ + ": " + strerror(spawnError));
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
