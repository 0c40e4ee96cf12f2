/*
 * Tests a lock that takes the form of an entry at a filesystem path, checking both what the lock
 * object answers and what is left on disk. Each test gets a fresh temporary root whose /var/run
 * exists before the body starts, so no entry carries over between tests. Competing holders are two
 * lock objects on one path within one process, while foreign, old or odd entries are planted
 * directly with mkdir, open, symlink or writeFile. Several tests depend on the order of take,
 * break and unlock, because the same object answers differently once its entry has been replaced.
 */
#include "platform/distributed_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "platform/clock.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

// Added to a systemClock() time to get the Unix time utimensat expects, as the two count seconds
// from different epochs.
constexpr double kUnixToReference = 978307200.0;

class DistributedLockTest : public ::testing::Test {
 protected:
  DistributedLockTest() { root_.makeDirs("/var/run"); }
  std::string lockPath() const { return root_.at("/var/run/tolverntool"); }
  TempRoot root_;
};

TEST_F(DistributedLockTest, OnlyOneHolderAtATime) {
  DistributedLock first(lockPath());
  DistributedLock second(lockPath());
  EXPECT_FALSE(first.lockDate());
  ASSERT_TRUE(first.tryLock());
  EXPECT_TRUE(first.held());
  std::string error;
  EXPECT_FALSE(second.tryLock(&error));
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  // The refused second attempt must leave the lock as it was: the unlock that follows still
  // succeeds.
  EXPECT_FALSE(first.tryLock()) << "not recursive";
  EXPECT_TRUE(first.unlock());
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(second.lockDate());
  EXPECT_TRUE(second.tryLock());
  EXPECT_TRUE(second.unlock());
  EXPECT_FALSE(second.unlock()) << "nothing held any more";
}

TEST_F(DistributedLockTest, LockDateIsTheEntrysModificationTime) {
  DistributedLock lock(lockPath());
  ASSERT_TRUE(lock.tryLock());
  std::optional<Date> taken = lock.lockDate();
  ASSERT_TRUE(taken);
  EXPECT_LT(std::fabs(taken->seconds - systemClock().now()), 5.0);

  const double twoDaysAgo = systemClock().now() - 2 * 86400.0;
  struct timespec times[2];
  // The cast drops the fraction and the half second set below replaces it. With twoDaysAgo at
  // 1000.7, the entry gets 978308200.5 in Unix time and reads back as 1000.5, which is
  // floor(1000.7) + 0.5.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(twoDaysAgo + kUnixToReference);
  times[0].tv_nsec = times[1].tv_nsec = 500000000;
  ASSERT_EQ(utimensat(AT_FDCWD, lockPath().c_str(), times, 0), 0);
  // This object never took the lock, so the date can come only from the entry on disk.
  std::optional<Date> old = DistributedLock(lockPath()).lockDate();
  ASSERT_TRUE(old);
  EXPECT_DOUBLE_EQ(old->seconds, std::floor(twoDaysAgo) + 0.5);
}

TEST_F(DistributedLockTest, BreakLockRemovesWhateverIsThere) {
  struct Case {
    const char* what;
    // The makers return void because ASSERT macros need that; a failed one leaves only the maker,
    // not the test.
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"another holder's lock", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"a plain file", [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         close(fd);
       }},
      {"nothing", [](const std::string&) {}},
  };
  // Every pass has to end with the path free, which the closing unlock sees to, or the next maker
  // would meet an old entry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(lockPath());
    DistributedLock lock(lockPath());
    EXPECT_TRUE(lock.breakLock());
    EXPECT_FALSE(lock.lockDate());
    EXPECT_TRUE(lock.tryLock());
    EXPECT_TRUE(lock.unlock());
  }
}

TEST_F(DistributedLockTest, BreakLockEmptiesADirectoryFollowingNoLink) {
  root_.writeFile("/var/run/kept/file", "kept\n");
  root_.writeFile("/var/run/tolverntool/file", "x\n");
  root_.writeFile("/var/run/tolverntool/a/b/c/file", "x\n");
  // A relative link resolves from the directory that holds it, so this one names /var/run/kept. A
  // removal that descended through it would delete the file read at the end.
  ASSERT_EQ(symlink("../kept", (lockPath() + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("../kept/file", (lockPath() + "/a/filelink").c_str()), 0);
  DistributedLock lock(lockPath());
  EXPECT_TRUE(lock.breakLock());
  EXPECT_FALSE(lock.lockDate());
  EXPECT_EQ(root_.readFile("/var/run/kept/file"), "kept\n");
}

TEST_F(DistributedLockTest, EntryRecordsWhetherItsTakerStillRuns) {
  DistributedLock lock(lockPath());
  ASSERT_TRUE(lock.tryLock());
  std::optional<LockHolder> holder = lock.holder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, getpid());
  EXPECT_FALSE(DistributedLock::holderHasEnded(*holder));

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // An exited child keeps its id as a zombie until it is reaped, so the wait must come before the
  // id can stand for an ended process.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The id and the start time count together. If the lock recorded start time 5000, this process's
  // id with 5001 describes some other process, which must have ended although the id is in use.
  struct Case {
    const char* what;
    LockHolder holder;
    bool ended;
  } cases[] = {
      {"this process", *holder, false},
      {"an ended process", {child, holder->startTime}, true},
      {"a process that reused the id", {getpid(), holder->startTime + 1}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DistributedLock::holderHasEnded(c.holder), c.ended) << c.what;
  EXPECT_TRUE(lock.unlock());

  // Entries without a record of their holder: left by another program.
  for (const char* text : {"", "pid 12\n", "pid 12\nstart 5\nmore\n", "pid -1\nstart 5\n"}) {
    root_.writeFile("/var/run/tolverntool", text);
    EXPECT_FALSE(DistributedLock(lockPath()).holder()) << text;
    // Frees the path for the next text and for the mkdir below, which fails if anything is left
    // there.
    unlink(lockPath().c_str());
  }
  ASSERT_EQ(mkdir(lockPath().c_str(), 0755), 0);
  EXPECT_FALSE(DistributedLock(lockPath()).holder()) << "a directory";
}

// A holder whose lock was broken and taken by another must not remove the
// new holder's entry when it unlocks.
TEST_F(DistributedLockTest, UnlockLeavesANewHoldersEntryAlone) {
  DistributedLock stale(lockPath());
  ASSERT_TRUE(stale.tryLock());
  DistributedLock fresh(lockPath());
  ASSERT_TRUE(fresh.breakLock());
  ASSERT_TRUE(fresh.tryLock());
  // What stale took is gone and the path now holds fresh's entry, so there is nothing of its own
  // to remove.
  EXPECT_FALSE(stale.unlock());
  EXPECT_TRUE(fresh.lockDate()) << "the new holder's entry survives";
  stale.unlockFromSignalHandler();
  EXPECT_TRUE(fresh.lockDate());
  EXPECT_TRUE(fresh.unlock());
}

TEST_F(DistributedLockTest, SymlinkAtTheLockPathIsNeverFollowed) {
  // The target does not exist yet, so a creation that followed the link would show up as
  // /elsewhere.
  std::string target = root_.at("/elsewhere");
  ASSERT_EQ(symlink(target.c_str(), lockPath().c_str()), 0);
  DistributedLock lock(lockPath());
  EXPECT_FALSE(lock.tryLock());
  EXPECT_FALSE(root_.exists("/elsewhere")) << "nothing created through the link";
  EXPECT_TRUE(lock.lockDate()) << "the link itself counts as a held lock";

  root_.makeDirs("/elsewhere");
  EXPECT_TRUE(lock.breakLock());
  EXPECT_TRUE(root_.exists("/elsewhere")) << "only the link is removed, not its target";
  struct stat st;
  EXPECT_NE(lstat(lockPath().c_str(), &st), 0);
}

TEST_F(DistributedLockTest, DirectoryOthersCanWriteIsRefused) {
  struct Case {
    const char* dir;
    mode_t mode;
    bool usable;
  };
  // Write permission for group or others rules a directory out unless the sticky bit is set, which
  // stops users from removing or renaming entries that belong to others.
  const Case cases[] = {
      {"/open", 0777, false},
      {"/group", 0775, false},
      {"/sticky", 01777, true},
      {"/private", 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    root_.makeDirs(c.dir);
    ASSERT_EQ(chmod(root_.at(c.dir).c_str(), c.mode), 0);
    DistributedLock lock(root_.at(std::string(c.dir) + "/lock"));
    std::string error;
    EXPECT_EQ(lock.tryLock(&error), c.usable) << error;
    if (c.usable) {
      EXPECT_TRUE(lock.unlock());
    }
  }
}

TEST_F(DistributedLockTest, DirectoryOwnedBySomeoneElseIsRefused) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  root_.makeDirs("/theirs");
  // Giving a directory away takes privilege, and a privileged process could write there anyway, so
  // the refusal has to come from the ownership check.
  ASSERT_EQ(chown(root_.at("/theirs").c_str(), user->uid, user->gid), 0);
  DistributedLock lock(root_.at("/theirs/lock"));
  EXPECT_FALSE(lock.tryLock());
  EXPECT_FALSE(root_.exists("/theirs/lock"));
}

TEST_F(DistributedLockTest, MissingDirectoryFailsWithAReason) {
  DistributedLock lock(root_.at("/missing/lock"));
  std::string error;
  EXPECT_FALSE(lock.tryLock(&error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(DistributedLockTest, SignalHandlerUnlockRemovesOwnEntry) {
  DistributedLock lock(lockPath());
  ASSERT_TRUE(lock.tryLock());
  lock.unlockFromSignalHandler();
  EXPECT_FALSE(lock.lockDate());
}

}  // namespace
}  // namespace tolvern
