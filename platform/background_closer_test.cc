#include "platform/background_closer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvern {
namespace {

struct Pipe {
  UniqueFd read, write;
};

// On failure both ends are empty, which the first test asserts against.
Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// True once the pipe's only write end is closed: a read then sees its end.
bool writeEndClosed(const Pipe& pipe) {
  // The read blocks while a write end is still open, so call this after waitForBackgroundCloses.
  char byte;
  return read(pipe.read.get(), &byte, 1) == 0;
}

// The "SigBlk:" line of a thread's status file.
std::string blockedSignalsOf(const std::string& statusPath) {
  std::ifstream status(statusPath);
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return line;
  return "";
}

std::vector<std::string> threadIds() {
  std::vector<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.push_back(entry->d_name);
  closedir(dir);
  return ids;
}

TEST(BackgroundCloserTest, ClosesEveryFdHandedOver) {
  std::vector<Pipe> pipes(5);
  for (Pipe& pipe : pipes) {
    pipe = makePipe();
    ASSERT_TRUE(pipe.read && pipe.write);
    closeInBackground(std::move(pipe.write));
  }
  waitForBackgroundCloses();
  for (const Pipe& pipe : pipes) EXPECT_TRUE(writeEndClosed(pipe));
}

// Those handed over to be flushed first are closed too, in the same queue
// as the others (a pipe cannot be flushed: the close still comes).
TEST(BackgroundCloserTest, ClosesTheFdsItFlushesAlongWithTheOthers) {
  std::vector<Pipe> pipes(6);
  for (size_t i = 0; i < pipes.size(); ++i) {
    pipes[i] = makePipe();
    ASSERT_TRUE(pipes[i].read && pipes[i].write);
    if (i % 2) {
      syncAndCloseInBackground(std::move(pipes[i].write));
    } else {
      closeInBackground(std::move(pipes[i].write));
    }
  }
  waitForBackgroundCloses();
  for (const Pipe& pipe : pipes) EXPECT_TRUE(writeEndClosed(pipe));
}

// The one waiting for a flush learns whether it failed: a pipe cannot be
// flushed (EINVAL), a file can; each fd of a file flushed once for several
// gets that flush's result.
TEST(BackgroundCloserTest, AWaitGivesTheFlushsResult) {
  Pipe pipe = makePipe();
  ASSERT_TRUE(pipe.read && pipe.write);
  EXPECT_EQ(syncInBackground(std::move(pipe.write)).wait(), EINVAL);
  EXPECT_TRUE(writeEndClosed(pipe));

  char name[] = "/tmp/background_closer_test.XXXXXX";
  UniqueFd file(mkostemp(name, O_CLOEXEC));
  ASSERT_TRUE(file);
  unlink(name);
  ASSERT_EQ(write(file.get(), "x", 1), 1);
  BackgroundFlush first = syncInBackground(UniqueFd(fcntl(file.get(), F_DUPFD_CLOEXEC, 0)));
  BackgroundFlush second = syncInBackground(std::move(file));
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(first.done());
  EXPECT_EQ(BackgroundFlush().wait(), 0) << "an empty one succeeded";
}

// One handed over to be flushed later stays open until then; what comes
// after it without a delay is not held up behind it.
TEST(BackgroundCloserTest, AFlushHandedOverWithADelayWaitsForItAlone) {
  Pipe later = makePipe();
  Pipe now = makePipe();
  ASSERT_TRUE(later.read && later.write && now.read && now.write);
  ASSERT_EQ(fcntl(later.read.get(), F_SETFL, O_NONBLOCK), 0);
  const auto handedOver = std::chrono::steady_clock::now();
  syncAndCloseInBackground(std::move(later.write), 0.3);
  closeInBackground(std::move(now.write));
  EXPECT_TRUE(writeEndClosed(now));  // blocks until the worker closed it
  char byte;
  const bool closedAlready = read(later.read.get(), &byte, 1) == 0;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - handedOver).count();
  if (elapsed < 0.3) {
    EXPECT_FALSE(closedAlready);
  }
  waitForBackgroundCloses();
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - handedOver).count(),
            0.3);
  EXPECT_EQ(read(later.read.get(), &byte, 1), 0);
}

TEST(BackgroundCloserTest, TheWorkerBlocksEverySignal) {
  Pipe pipe = makePipe();
  closeInBackground(std::move(pipe.write));
  waitForBackgroundCloses();

  // What a thread that blocks every signal it may shows.
  sigset_t all, saved;
  // SIGKILL and SIGSTOP cannot be blocked, so the expected mask is read back from the kernel
  // rather than assumed to be all ones.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const std::string everySignal = blockedSignalsOf("/proc/thread-self/status");
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  const std::string self = std::to_string(getpid());
  int workers = 0;
  for (const std::string& id : threadIds()) {
    // The main thread's id equals the process id; any other thread counts as a worker.
    if (id == self) continue;
    ++workers;
    EXPECT_EQ(blockedSignalsOf("/proc/self/task/" + id + "/status"), everySignal) << id;
  }
  EXPECT_EQ(workers, 1);
}

TEST(BackgroundCloserTest, AForkedChildClosesThroughAWorkerOfItsOwn) {
  Pipe first = makePipe();
  closeInBackground(std::move(first.write));  // the parent's worker runs now
  waitForBackgroundCloses();

  // fork copies only the calling thread, so the child inherits the parent's closer state without
  // its worker.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Pipe pipe = makePipe();
    closeInBackground(std::move(pipe.write));
    waitForBackgroundCloses();
    // _exit keeps the child from returning into the test runner; its exit status carries the
    // result to the parent.
    _exit(writeEndClosed(pipe) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace tolvern
