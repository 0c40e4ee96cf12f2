// A child process started and watched by the run loop.
//
// A Task is set up (program path, arguments, environment, standard streams,
// extra inherited fds) and launched once. The child starts with an empty
// signal mask, the handlers this process installed (all of them go through
// setSignalAction(), platform/signal_dispositions.h) reset to their default
// action before any signal is unblocked, ignored signals still ignored (as
// across any exec), fds 0 to 2 as given (or inherited), the listed extra
// fds kept at their numbers and every other fd closed. The child shares the
// parent's memory until its exec instead of copying it (clone with CLONE_VM
// and CLONE_VFORK, as posix_spawn does, without going through every signal
// there is), and reports a failed exec to launch() itself, so "launched"
// always means "the program runs". Its pidfd is made together with it, so
// no later process with the same id can be mistaken for it.
//
// The end of the child is watched through a pidfd on the run loop of the
// thread that launched it: when the child ends, the loop reaps it with
// waitid(P_PIDFD), records its status, and then posts
// NSTaskDidTerminateNotification on the local notification center with the
// task as object, after calling the task's own termination handler if one is
// set. The end is therefore delivered only while that loop runs.
//
// Nothing here ignores SIGCHLD: children must stay waitable for their status.
//
// Destroying a task never leaves a zombie behind: a child that already ended
// is reaped at once; one still running is handed to a process-wide reaper on
// the main run loop, which reaps it when it ends. The child is not killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "platform/unique_fd.h"

namespace tolvern {

/// Name of the local notification posted when a launched task has ended; its
/// object is the Task.
inline constexpr const char* NSTaskDidTerminateNotification = "NSTaskDidTerminateNotification";

class Task {
 public:
  enum class TerminationReason { Exit, UncaughtSignal };

  Task();
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // --- Set-up, before launch() -------------------------------------------

  /// Absolute path of the program; no PATH search is done.
  void setLaunchPath(std::string path);
  /// Arguments after argv[0] (which is the launch path).
  void setArguments(std::vector<std::string> arguments);
  /// The child's whole environment as "KEY=VALUE" entries. Without a call
  /// the child inherits this process's environment.
  void setEnvironment(std::vector<std::string> environment);
  /// The child's standard streams. The fd is duplicated at once (the caller
  /// keeps its own); without a call the stream is inherited. False when the
  /// fd cannot be duplicated.
  bool setStandardInput(int fd);
  bool setStandardOutput(int fd);
  bool setStandardError(int fd);
  /// Extra fds of this process that the child keeps open at the same numbers
  /// (they must stay open until launch()); all other fds above 2 are closed.
  void setInheritedFds(std::vector<int> fds);
  /// Starts the child as the leader of a session of its own (setsid), so
  /// signals from this process's terminal (^C, ^Z, a hang-up) never reach it.
  void setNewSession(bool newSession);
  /// Called on the loop when the task's end has been recorded, before the
  /// notification is posted. The task may be destroyed inside the handler.
  void setTerminationHandler(std::function<void(Task&)> handler);

  // --- Running ---------------------------------------------------------

  /// Starts the program. False (with *error set, if non-null) when the task
  /// was already launched, has no launch path, or the spawn, pidfd or exec
  /// failed; nothing is left running then.
  bool launch(std::string* error = nullptr);

  /// True from a successful launch() until the loop has recorded the end.
  bool isRunning() const;
  /// True once launch() succeeded.
  bool launched() const;
  /// The child's process id; 0 before launch().
  pid_t processIdentifier() const;
  /// After the end: the exit status, or the number of the signal that ended
  /// it (see terminationReason()). 0 while running or before launch.
  int terminationStatus() const;
  TerminationReason terminationReason() const;

  /// SIGSTOP / SIGCONT / SIGTERM to the child (through its pidfd, so a
  /// reused process id is never hit). False when it has ended or was never
  /// launched.
  bool suspend();
  bool resume();
  bool terminate();
  bool sendSignal(int signalNumber);

  /// Blocks until the child ends (without running the loop), then records
  /// the end and delivers it as the loop would. Returns at once when the end
  /// was already recorded; false when the task was never launched.
  bool waitUntilExit();

 private:
  void watchForEnd();
  void handlePidfdReadable();
  void recordEnd(int code, int status);
  void deliverEnd();

  std::string launchPath_;
  std::vector<std::string> arguments_;
  std::optional<std::vector<std::string>> environment_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::vector<int> inheritedFds_;
  bool newSession_ = false;
  std::function<void(Task&)> terminationHandler_;

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  RunLoop* loop_ = nullptr;
  RunLoopRegistration endWatch_;
  bool running_ = false;
  int terminationStatus_ = 0;
  TerminationReason terminationReason_ = TerminationReason::Exit;
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvern
