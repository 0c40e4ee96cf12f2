/*
 * Starts real programs through Task and checks both what the child received and how its end comes
 * back. The child often writes its findings into a file of the fixture's temporary folder, which
 * the test reads after the end. That end is recorded only by the main run loop or waitUntilExit(),
 * so a test that needs it has to drive one of them after launch(). The kernel's own view of a
 * child is read from /proc with processState(). Environment variables, signal settings and
 * observers outlive a single test, so the tests that alter them also undo it.
 */
#include "platform/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/process_table.h"
#include "platform/signal_dispositions.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

// A file that cannot be opened reads as "", so a child that wrote nothing shows up as a failed
// comparison, not as a crash.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last newline adds no empty entry: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Runs the main loop until `task` has ended (at most `limit` seconds).
bool runUntilEnded(Task& task, double limit = 5.0) {
  RunLoop& loop = mainRunLoop();
  double deadline = clockSeconds(TimerClock::Monotonic) + limit;
  while (task.isRunning() && clockSeconds(TimerClock::Monotonic) < deadline) {
    loop.runOnce(0.05);
  }
  // Asks the task, not the clock, so an end recorded in the last slice still counts as success.
  return !task.isRunning();
}

// '-' means there is no record for the pid. A zombie still has one, with state 'Z', so '-' tells a
// reaped child from one that has merely ended.
char processState(pid_t pid) {
  std::optional<ProcessRecord> record = readProcessRecord("/proc", pid);
  return record ? record->state : '-';
}

// Waits until `pid` reaches one of `states` (at most 2 seconds).
bool waitForState(pid_t pid, std::string_view states) {
  // 400 rounds of 5 ms make the 2 seconds. The run loop is not run here, so a child can end and
  // become a zombie without its Task recording anything.
  for (int i = 0; i < 400; ++i) {
    if (states.find(processState(pid)) != std::string_view::npos) return true;
    usleep(5000);
  }
  return false;
}

class TaskTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return root_.path() + "/" + name; }
  // Opened close-on-exec, so the file reaches the child only as the stream it is set as.
  UniqueFd openForWriting(const std::string& name) {
    return UniqueFd(open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  TempRoot root_;
};

// In the kill cases $$ is the shell's own pid, so the launched process itself dies of the signal.
// The status is then the bare signal number, 15 for SIGTERM, and not the 143 (128 + 15) a shell
// would report for a command of its own.
TEST_F(TaskTest, TerminationStatusAndReason) {
  struct Case {
    const char* script;
    int status;
    Task::TerminationReason reason;
  };
  const Case cases[] = {
      {"exit 0", 0, Task::TerminationReason::Exit},
      {"exit 1", 1, Task::TerminationReason::Exit},
      {"exit 42", 42, Task::TerminationReason::Exit},
      {"kill -TERM $$", SIGTERM, Task::TerminationReason::UncaughtSignal},
      {"kill -KILL $$", SIGKILL, Task::TerminationReason::UncaughtSignal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Task task;
    task.setLaunchPath("/bin/sh");
    task.setArguments({"-c", c.script});
    std::string error;
    ASSERT_TRUE(task.launch(&error)) << error;
    // Holds even if the script has already finished, because the loop has not run since launch().
    EXPECT_TRUE(task.isRunning());
    EXPECT_GT(task.processIdentifier(), 0);
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_EQ(task.terminationStatus(), c.status);
    EXPECT_EQ(task.terminationReason(), c.reason);
  }
}

TEST_F(TaskTest, ExecFailureIsALaunchFailureAndLeavesNoChild) {
  // Mode 0644 has no execute bit at all, so the exec is refused with EACCES even when the tests
  // run as root.
  root_.writeFile("/not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string path;
    const char* errorText;
  };
  const Case cases[] = {
      {"/nonexistent/program", "No such file"},
      {root_.at("/not-executable"), "Permission denied"},
      {"", "no launch path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Task task;
    task.setLaunchPath(c.path);
    std::string error;
    EXPECT_FALSE(task.launch(&error));
    EXPECT_NE(error.find(c.errorText), std::string::npos) << error;
    EXPECT_FALSE(task.isRunning());
    EXPECT_FALSE(task.launched());
    // The failed child has been reaped: nothing is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD says this process has no children whatever. A child still running would have made
    // waitpid return 0 and a zombie its pid, so a child left over by an earlier test would fail
    // this check too.
    EXPECT_EQ(errno, ECHILD);
  }
}

// The loop has not run between the two calls, so the task still counts as running. The refused
// second launch must not disturb the first child, whose end is still awaited below.
TEST_F(TaskTest, LaunchingTwiceFails) {
  Task task;
  task.setLaunchPath("/bin/true");
  ASSERT_TRUE(task.launch());
  std::string error;
  EXPECT_FALSE(task.launch(&error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(runUntilEnded(task));
}

TEST_F(TaskTest, ChildGetsExactlyTheGivenEnvironment) {
  UniqueFd out = openForWriting("env.txt");
  Task task;
  task.setLaunchPath("/usr/bin/env");
  task.setEnvironment({"TOLVERN_JOB_NAME=daily", "EMPTY=", "WITH_SPACE=a b"});
  ASSERT_TRUE(task.setStandardOutput(out.get()));
  ASSERT_TRUE(task.launch());
  ASSERT_TRUE(runUntilEnded(task));
  std::vector<std::string> env = lines(readAll(file("env.txt")));
  // Sorted so that the order env prints in does not matter. The whole list is compared, so one
  // variable too many fails the test as surely as a missing one.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"EMPTY=", "TOLVERN_JOB_NAME=daily", "WITH_SPACE=a b"}));
}

TEST_F(TaskTest, WithoutAnEnvironmentTheChildInherits) {
  setenv("TOLVERN_TASK_TEST_MARK", "inherited", 1);
  UniqueFd out = openForWriting("env.txt");
  Task task;
  task.setLaunchPath("/bin/sh");
  // printf adds no newline, so the file must hold exactly the value.
  task.setArguments({"-c", "printf %s \"$TOLVERN_TASK_TEST_MARK\""});
  task.setStandardOutput(out.get());
  ASSERT_TRUE(task.launch());
  ASSERT_TRUE(runUntilEnded(task));
  unsetenv("TOLVERN_TASK_TEST_MARK");
  EXPECT_EQ(readAll(file("env.txt")), "inherited");
}

TEST_F(TaskTest, StandardStreamsGoWhereTheyAreSent) {
  root_.writeFile("/in.txt", "from stdin\n");
  UniqueFd in(open(file("in.txt").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out = openForWriting("out.txt");
  UniqueFd err = openForWriting("err.txt");
  Task task;
  task.setLaunchPath("/bin/sh");
  // read strips the newline from the input line and echo puts one back, hence "out:from stdin\n"
  // with a single newline.
  task.setArguments({"-c", "read line; echo \"out:$line\"; echo err >&2"});
  ASSERT_TRUE(task.setStandardInput(in.get()));
  ASSERT_TRUE(task.setStandardOutput(out.get()));
  ASSERT_TRUE(task.setStandardError(err.get()));
  ASSERT_TRUE(task.launch());
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_EQ(readAll(file("out.txt")), "out:from stdin\n");
  EXPECT_EQ(readAll(file("err.txt")), "err\n");
}

// Both streams are duplicates of one open file and share its write position, so the lines follow
// each other. Two separate opens would each start at offset 0 and overwrite one another.
TEST_F(TaskTest, OneLogFileForBothOutputStreams) {
  UniqueFd log = openForWriting("log.txt");
  Task task;
  task.setLaunchPath("/bin/sh");
  task.setArguments({"-c", "echo one; echo two >&2; echo three"});
  task.setStandardOutput(log.get());
  task.setStandardError(log.get());
  ASSERT_TRUE(task.launch());
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_EQ(readAll(file("log.txt")), "one\ntwo\nthree\n");
}

// Only fds 0-2 and the listed ones reach the child, even fds this process
// opened without close-on-exec.
TEST_F(TaskTest, OnlyListedFdsAreInherited) {
  UniqueFd kept(open(file("kept.txt").c_str(), O_WRONLY | O_CREAT, 0644));  // no O_CLOEXEC
  UniqueFd leaked(open(file("leaked.txt").c_str(), O_WRONLY | O_CREAT, 0644));
  UniqueFd out = openForWriting("fds.txt");
  ASSERT_TRUE(kept && leaked);
  Task task;
  task.setLaunchPath("/bin/sh");
  // If kept is fd 5, the script is "echo kept >&5; ls -1 /proc/$$/fd". The write proves that the
  // fd works under its old number, and $$ makes ls list the shell's fds instead of its own.
  std::string script = "echo kept >&" + std::to_string(kept.get()) +
                       "; ls -1 /proc/$$/fd";
  task.setArguments({"-c", script});
  task.setStandardOutput(out.get());
  task.setInheritedFds({kept.get()});
  ASSERT_TRUE(task.launch());
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_EQ(readAll(file("kept.txt")), "kept\n");
  std::vector<std::string> fds = lines(readAll(file("fds.txt")));
  EXPECT_NE(std::find(fds.begin(), fds.end(), std::to_string(kept.get())), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaked.get())), fds.end());
  // Numbers from 10 up are tolerated because a shell may park fds of its own there.
  for (const std::string& fd : fds) {
    int number = std::stoi(fd);
    EXPECT_TRUE(number <= 2 || number == kept.get() || number >= 10) << "unexpected fd " << fd;
  }
}

TEST_F(TaskTest, ChildStartsWithNoSignalBlocked) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // A blocked signal stays blocked across fork and exec unless the mask is reset, so launching
  // with these two blocked shows that the spawn clears it.
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  UniqueFd out = openForWriting("mask.txt");
  Task task;
  task.setLaunchPath("/bin/grep");
  // /proc/self is grep itself, so the mask is that of the launched program with no shell in
  // between.
  task.setArguments({"^SigBlk:", "/proc/self/status"});
  task.setStandardOutput(out.get());
  bool launched = task.launch();
  // Restored before the first assertion that can leave the test, or a failed launch would keep the
  // signals blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_EQ(readAll(file("mask.txt")), "SigBlk:\t0000000000000000\n");
}

// Does nothing; it only has to be an address other than SIG_DFL and SIG_IGN, so that the signal
// counts as caught.
void ignoreSignal(int) {}

// The child starts with this process's handlers back at their default and
// exactly the signals ignored that this process ignores: none of the spawn's
// own making.
TEST_F(TaskTest, ChildGetsTheHandlersResetAndKeepsWhatIsIgnored) {
  struct sigaction handler = {}, ignore = {}, savedUsr1, savedUsr2;
  handler.sa_handler = ignoreSignal;
  ignore.sa_handler = SIG_IGN;
  ASSERT_TRUE(setSignalAction(SIGUSR1, handler, &savedUsr1));
  ASSERT_TRUE(setSignalAction(SIGUSR2, ignore, &savedUsr2));
  // Taken after both actions are set and before the launch, as the test runner may have been
  // started with further signals ignored, which the child has to keep as well.
  std::optional<SignalBits> ignoredHere = ignoredSignals();
  UniqueFd out = openForWriting("signals.txt");
  Task task;
  task.setLaunchPath("/bin/cat");  // a program that catches nothing itself
  task.setArguments({"/proc/self/status"});
  task.setStandardOutput(out.get());
  bool launched = task.launch();
  setSignalAction(SIGUSR1, savedUsr1);
  setSignalAction(SIGUSR2, savedUsr2);
  ASSERT_TRUE(launched);
  ASSERT_TRUE(runUntilEnded(task));
  ASSERT_TRUE(ignoredHere);
  // Sixteen hex digits and the final null, the form of the masks in /proc. Signal n is bit n - 1,
  // so ignoring only signal 12 would read 0000000000000800.
  char ignoredText[17];
  snprintf(ignoredText, sizeof ignoredText, "%016llx", static_cast<unsigned long long>(*ignoredHere));
  std::string status = readAll(file("signals.txt"));
  EXPECT_NE(status.find(std::string("\nSigIgn:\t") + ignoredText + "\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\nSigCgt:\t0000000000000000\n"), std::string::npos) << status;
  // Makes sure the comparison above was not between two empty masks.
  EXPECT_TRUE(*ignoredHere & signalBit(SIGUSR2));
}

TEST_F(TaskTest, SuspendResumeTerminate) {
  Task task;
  task.setLaunchPath("/bin/sleep");
  // Long enough that only the signals below can end it within the test.
  task.setArguments({"30"});
  ASSERT_TRUE(task.launch());
  pid_t pid = task.processIdentifier();

  EXPECT_TRUE(task.suspend());
  // Signals act with a delay, so each change of state is waited for before the next signal is
  // sent. After the resume, sleeping and running are both accepted.
  EXPECT_TRUE(waitForState(pid, "T"));
  EXPECT_TRUE(task.resume());
  EXPECT_TRUE(waitForState(pid, "SR"));
  EXPECT_TRUE(task.terminate());
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_EQ(task.terminationReason(), Task::TerminationReason::UncaughtSignal);
  EXPECT_EQ(task.terminationStatus(), SIGTERM);
  // Signals to an ended task fail quietly.
  EXPECT_FALSE(task.suspend());
  EXPECT_FALSE(task.resume());
  EXPECT_FALSE(task.terminate());
}

TEST_F(TaskTest, EndIsDeliveredPromptlyHandlerFirstThenNotification) {
  Task task;
  std::vector<std::string> events;
  // The observer is registered and removed by this address; any address unique to the test would
  // do.
  const void* owner = &events;
  defaultCenter().addObserver(
      owner,
      [&](const Notification& note) {
        if (note.object == &task) events.push_back("notification");
      },
      NSTaskDidTerminateNotification);
  task.setLaunchPath("/bin/true");
  double start = clockSeconds(TimerClock::Monotonic);
  task.setTerminationHandler([&](Task& ended) {
    events.push_back(ended.isRunning() ? "handler: running" : "handler: ended");
    // Stopping the loop inside the handler must not suppress the notification, which belongs to
    // the same delivery.
    mainRunLoop().stop();
  });
  ASSERT_TRUE(task.launch());
  // A run slice far longer than the task: the end must not wait for it.
  mainRunLoop().runFor(10.0);
  double elapsed = clockSeconds(TimerClock::Monotonic) - start;
  defaultCenter().removeObserver(owner);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(events, (std::vector<std::string>{"handler: ended", "notification"}));
}

TEST_F(TaskTest, NothingIsDeliveredWhileTheLoopDoesNotRun) {
  Task task;
  bool ended = false;
  task.setTerminationHandler([&](Task&) { ended = true; });
  task.setLaunchPath("/bin/true");
  ASSERT_TRUE(task.launch());
  // Gives /bin/true 100 ms to finish, so that the checks below meet a child that has most likely
  // ended but is not yet recorded.
  usleep(100000);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(task.isRunning()) << "the end is recorded by the loop, not behind its back";
  ASSERT_TRUE(runUntilEnded(task));
  EXPECT_TRUE(ended);
}

TEST_F(TaskTest, HandlerMayDestroyTheTask) {
  auto task = std::make_unique<Task>();
  int notifications = 0;
  const void* owner = &notifications;
  defaultCenter().addObserver(
      owner, [&](const Notification&) { ++notifications; }, NSTaskDidTerminateNotification);
  task->setLaunchPath("/bin/true");
  bool destroyed = false;
  task->setTerminationHandler([&](Task&) {
    // The closure goes on to write through its captures after the task is gone, so the handler
    // being run must be held outside the Task.
    task.reset();
    destroyed = true;
  });
  ASSERT_TRUE(task->launch());
  // Watches the flag, for at most 100 x 0.05 = 5 seconds. runUntilEnded() would read the task
  // after its destruction.
  for (int i = 0; i < 100 && !destroyed; ++i) mainRunLoop().runOnce(0.05);
  defaultCenter().removeObserver(owner);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(notifications, 0) << "no notification about a task that is gone";
}

TEST_F(TaskTest, DestroyingARunningTaskLeavesNoZombie) {
  pid_t pid;
  {
    Task task;
    task.setLaunchPath("/bin/sleep");
    task.setArguments({"0.2"});
    ASSERT_TRUE(task.launch());
    pid = task.processIdentifier();
  }
  EXPECT_TRUE(waitForState(pid, "SR")) << "the child is not killed";
  double deadline = clockSeconds(TimerClock::Monotonic) + 5;
  // The loop has to run here: the reaper that took over the child works on it, and merely sleeping
  // would leave the child in state 'Z'.
  while (processState(pid) != '-' && clockSeconds(TimerClock::Monotonic) < deadline) {
    mainRunLoop().runOnce(0.05);
  }
  EXPECT_EQ(processState(pid), '-') << "reaped, not left as a zombie";
}

TEST_F(TaskTest, DestroyingAnEndedButUndeliveredTaskReapsIt) {
  pid_t pid;
  {
    Task task;
    task.setLaunchPath("/bin/true");
    ASSERT_TRUE(task.launch());
    pid = task.processIdentifier();
    // Waits without the loop, so the child is a zombie when the scope ends. No loop runs before
    // the next check either, so the destructor itself must do the reaping.
    EXPECT_TRUE(waitForState(pid, "Z"));
  }
  EXPECT_EQ(processState(pid), '-');
}

TEST_F(TaskTest, WaitUntilExitBlocksAndDelivers) {
  Task task;
  bool delivered = false;
  task.setTerminationHandler([&](Task&) { delivered = true; });
  task.setLaunchPath("/bin/sh");
  task.setArguments({"-c", "sleep 0.05; exit 3"});
  EXPECT_FALSE(task.waitUntilExit()) << "never launched";
  ASSERT_TRUE(task.launch());
  EXPECT_TRUE(task.waitUntilExit());
  EXPECT_FALSE(task.isRunning());
  EXPECT_TRUE(delivered);
  EXPECT_EQ(task.terminationStatus(), 3);
  // A second wait finds the end already recorded and still reports success, unlike the call before
  // launch().
  EXPECT_TRUE(task.waitUntilExit());
}

}  // namespace
}  // namespace tolvern
