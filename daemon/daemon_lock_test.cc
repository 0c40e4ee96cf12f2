/*
 * Exercises the daemon's life lock on a real file beneath a temporary root, from the same process,
 * from forked children and from a launched program. Cases take the lock with DaemonLock and mostly
 * confirm the result through testDaemonLock, which opens the file anew and so sees the lock as an
 * outsider would. Because that test accepts only files owned by user 0, the cases expecting a held
 * lock need to run as root. The fixture makes the lock's folder before each case, but the lock
 * file itself starts out absent.
 */
#include "daemon/daemon_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/task.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

class DaemonLockTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.makeDirs("/var/run"); }
  std::string path() const { return root_.at(kDaemonLockFilePath); }
  bool heldFromOutside() const {
    std::optional<DaemonLockState> state = testDaemonLock(path(), nullptr);
    // An absent state also gives false, so false means either a free lock or a file that could not
    // be tested.
    return state && state->held;
  }
  // Forks a child that tries to take the lock; its outcome.
  DaemonLock::Outcome takeInAnotherProcess() const {
    pid_t child = fork();
    if (child == 0) {
      DaemonLock lock;
      // The outcome travels as the exit status: Taken is 0, HeldElsewhere 1, Failed 2. _exit skips
      // the destructors and exit handlers the child inherited from the test process.
      _exit(static_cast<int>(lock.take(path(), nullptr)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<DaemonLock::Outcome>(WEXITSTATUS(status));
  }

  TempRoot root_;
};

TEST_F(DaemonLockTest, OneHolderAtATimeUntilItLetsGo) {
  std::optional<DaemonLock> first(std::in_place);
  std::string why;
  ASSERT_EQ(first->take(path(), &why), DaemonLock::Outcome::Taken) << why;
  EXPECT_TRUE(first->held());
  struct stat st;
  ASSERT_EQ(lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no one else may even open it";
  EXPECT_TRUE(heldFromOutside());

  DaemonLock second;
  EXPECT_EQ(second.take(path(), &why), DaemonLock::Outcome::HeldElsewhere)
      << "another open file of the same process";
  EXPECT_FALSE(second.held());
  EXPECT_EQ(takeInAnotherProcess(), DaemonLock::Outcome::HeldElsewhere);

  first.reset();
  EXPECT_FALSE(heldFromOutside());
  // The failed attempt left this object without a descriptor, so the same object can try again.
  EXPECT_EQ(second.take(path(), &why), DaemonLock::Outcome::Taken) << why;
}

// A classic record lock would be gone after any close of the same file by
// its process: testing the lock, for one, opens and closes the file.
TEST_F(DaemonLockTest, OtherOpensAndClosesOfTheFileByTheHolderKeepIt) {
  DaemonLock lock;
  ASSERT_EQ(lock.take(path(), nullptr), DaemonLock::Outcome::Taken);
  for (int i = 0; i < 3; ++i) close(open(path().c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(heldFromOutside());
  EXPECT_EQ(takeInAnotherProcess(), DaemonLock::Outcome::HeldElsewhere);
}

TEST_F(DaemonLockTest, AKilledHoldersLockIsFreeAtOnce) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    DaemonLock lock;
    char taken = lock.take(path(), nullptr) == DaemonLock::Outcome::Taken ? 'y' : 'n';
    (void)!write(ready[1], &taken, 1);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a holder that dies before writing gives end of file here
  // instead of a read that blocks forever.
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  ASSERT_EQ(taken, 'y');
  EXPECT_TRUE(heldFromOutside());
  kill(holder, SIGKILL);
  // SIGKILL takes effect asynchronously; waiting for the exit ensures the holder's descriptors are
  // closed before the next take.
  waitpid(holder, nullptr, 0);
  DaemonLock next;
  EXPECT_EQ(next.take(path(), nullptr), DaemonLock::Outcome::Taken);
}

// The daemon's jobs are its children: a program they run must not keep the
// lock after the daemon is gone.
TEST_F(DaemonLockTest, AProgramStartedByTheHolderDoesNotKeepIt) {
  std::optional<DaemonLock> lock(std::in_place);
  ASSERT_EQ(lock->take(path(), nullptr), DaemonLock::Outcome::Taken);
  Task child;
  child.setLaunchPath("/bin/sleep");
  child.setArguments({"30"});
  std::string error;
  ASSERT_TRUE(child.launch(&error)) << error;
  // Closes only this process's descriptor. A copy surviving in the child would refer to the same
  // open file and keep the lock, so close-on-exec is what frees it.
  lock.reset();
  EXPECT_FALSE(heldFromOutside());
  DaemonLock next;
  EXPECT_EQ(next.take(path(), nullptr), DaemonLock::Outcome::Taken);
  child.terminate();
  child.waitUntilExit();
}

TEST_F(DaemonLockTest, AFileThatIsNotTheDaemonsOwnIsRefused) {
  root_.writeFile("/elsewhere", "keep\n", 0644);
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a symbolic link",
       [&] { ASSERT_EQ(symlink(root_.at("/elsewhere").c_str(), path().c_str()), 0); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(path().c_str(), 0700), 0); }},
      {"a second link to another file",
       [&] { ASSERT_EQ(link(root_.at("/elsewhere").c_str(), path().c_str()), 0); }},
      {"writable by others", [&] { root_.writeFile(kDaemonLockFilePath, "", 0666); }},
      {"owned by another user",
       [&] {
         root_.writeFile(kDaemonLockFilePath, "", 0600);
         ASSERT_EQ(chown(path().c_str(), 4242, 4242), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    DaemonLock lock;
    std::string why;
    EXPECT_EQ(lock.take(path(), &why), DaemonLock::Outcome::Failed);
    EXPECT_NE(why.find(path()), std::string::npos) << why;
    EXPECT_FALSE(testDaemonLock(path(), nullptr)) << "nor trusted when tested";
    EXPECT_EQ(root_.readFile("/elsewhere"), "keep\n");
    struct stat st;
    // lstat judges the entry itself, so a symbolic link is unlinked and its target stays for the
    // next case.
    if (lstat(path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      rmdir(path().c_str());
    else
      unlink(path().c_str());
  }
}

TEST_F(DaemonLockTest, AFileOthersMayReadIsMadePrivate) {
  // Mode 0644 passes the ownership check, which rejects only write bits for group and others; take
  // then narrows it to 0600 before locking.
  root_.writeFile(kDaemonLockFilePath, "", 0644);
  DaemonLock lock;
  ASSERT_EQ(lock.take(path(), nullptr), DaemonLock::Outcome::Taken);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DaemonLockTest, TestingAMissingFileTellsNothing) {
  std::string why;
  EXPECT_FALSE(testDaemonLock(path(), &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  root_.writeFile(kDaemonLockFilePath, "", 0600);
  std::optional<DaemonLockState> state = testDaemonLock(path(), nullptr);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->held);
}

}  // namespace
}  // namespace tolvern
