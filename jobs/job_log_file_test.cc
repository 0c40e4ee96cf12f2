/*
 * Checks how job log files are opened, created and refused, using real files, links and modes
 * below a temporary root, and how a leading tilde in a path is expanded. Many cases go through the
 * fixture's open(), which writes "new" on success, so reading the file back tells a truncated file
 * from an appended or untouched one. Refusals are checked by a fragment of the error and often
 * also by the files a wrong step would have changed. Giving files to the test account needs the
 * right to chown, which normally means running as root.
 */
#include "jobs/job_log_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

class JobLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.makeDirs("/var/log"); }

  // Opens the path below the root and writes three bytes, so callers learn from the file's content
  // what the open did to it. The descriptor must be valid exactly when the call succeeds.
  bool open(const std::string& fixed, std::string* error = nullptr) {
    UniqueFd fd;
    bool ok = openJobLogFile(root_.at(fixed), &fd, error);
    EXPECT_EQ(ok, fd.valid());
    if (ok) {
      int flags = fcntl(fd.get(), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC);
      EXPECT_EQ(write(fd.get(), "new", 3), 3);
    }
    return ok;
  }

  TempRoot root_;
};

TEST_F(JobLogFileTest, CreatesAMissingFileWithMode0644WhateverTheUmask) {
  // A plain open() with mode 0644 under umask 077 would give 0600 (0644 & ~077), so only a mode
  // set regardless of the umask passes. The umask belongs to the whole process and is put back
  // before a failed assertion can leave the test.
  mode_t old = umask(077);
  EXPECT_TRUE(open("/var/log/job.out"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(root_.at("/var/log/job.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(root_.readFile("/var/log/job.out"), "new");
}

TEST_F(JobLogFileTest, TruncatesTheLastRunsOutputAndWritesAtTheStart) {
  // The old text is longer than "new": without truncation the file would begin "newvious run
  // output", and with appending the old text would come first.
  root_.writeFile("/var/log/job.out", "previous run output that is long\n", 0600);
  EXPECT_TRUE(open("/var/log/job.out"));
  EXPECT_EQ(root_.readFile("/var/log/job.out"), "new");
  struct stat st;
  ASSERT_EQ(stat(root_.at("/var/log/job.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
}

TEST_F(JobLogFileTest, RefusesWhatCouldRedirectTheWrite) {
  root_.writeFile("/etc/target", "precious");
  root_.makeDirs("/open");
  chmod(root_.at("/open").c_str(), 0777);
  root_.makeDirs("/sticky");
  // The sticky bit stops users from removing each other's files, but anyone can still create a
  // name here first, so such a directory is refused as well.
  chmod(root_.at("/sticky").c_str(), 01777);
  ASSERT_EQ(symlink(root_.at("/etc/target").c_str(), root_.at("/var/log/link.out").c_str()), 0);
  // This link is the log's own directory and is refused, while FollowsOnlyLinksThatRootPlaced
  // accepts a link made the same way one level higher up.
  ASSERT_EQ(symlink(root_.at("/etc").c_str(), root_.at("/var/linkdir").c_str()), 0);
  // A hard link shares the target's inode, so truncating hard.out would empty /etc/target without
  // any symbolic link on the way.
  ASSERT_EQ(link(root_.at("/etc/target").c_str(), root_.at("/var/log/hard.out").c_str()), 0);
  // A blocking open of a fifo for writing waits for a reader, so a wrong open could hang here
  // instead of failing.
  ASSERT_EQ(mkfifo(root_.at("/var/log/fifo.out").c_str(), 0644), 0);
  root_.makeDirs("/var/log/dir.out");

  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"/var/log/link.out", "symbolic link"},
      {"/var/linkdir/target", "symbolic link"},
      {"/open/job.out", "writable by others"},
      {"/sticky/job.out", "writable by others"},
      {"/var/log/hard.out", "more than one link"},
      {"/var/log/fifo.out", "fifo.out"},
      {"/var/log/dir.out", "dir.out"},
      {"/var/missing/job.out", "cannot open the log directory"},
      {"/var/log/", "names a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(open(c.path, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  // Three of the cases lead to this file, so a followed link or an early truncation would show
  // here.
  EXPECT_EQ(root_.readFile("/etc/target"), "precious");
  EXPECT_FALSE(root_.exists("/open/job.out"));
}

// Root writes the job's output into the log: an existing file that another
// user owns or may write to would hand that output to them.
TEST_F(JobLogFileTest, RefusesAnExistingFileSomeoneElseControls) {
  std::optional<testing::TestUser> user = testing::testUser();
  ASSERT_TRUE(user) << "the test account is missing";
  root_.writeFile("/var/log/theirs.out", "their file", 0644);
  ASSERT_EQ(chown(root_.at("/var/log/theirs.out").c_str(), user->uid, user->gid), 0);
  root_.writeFile("/var/log/group.out", "shared", 0644);
  chmod(root_.at("/var/log/group.out").c_str(), 0664);
  root_.writeFile("/var/log/other.out", "shared", 0644);
  chmod(root_.at("/var/log/other.out").c_str(), 0646);

  struct Case {
    const char* path;
    const char* content;
    const char* why;
  } cases[] = {
      {"/var/log/theirs.out", "their file", "owned by uid"},
      {"/var/log/group.out", "shared", "writable by group or others"},
      {"/var/log/other.out", "shared", "writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(open(c.path, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_EQ(root_.readFile(c.path), c.content) << "refused files are not truncated";
  }
}

// In two steps, a missing file appears only at create(); a file that is
// there, or one that may not be written, is found (or refused) at once.
TEST_F(JobLogFileTest, TheFirstOfTwoStepsChangesNothing) {
  root_.writeFile("/var/log/old.out", "last run\n");
  // A time far in the past: a write or truncation would move the modification time to now, which
  // the check below would see.
  struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, root_.at("/var/log/old.out").c_str(), old, 0), 0);
  root_.makeDirs("/open");
  chmod(root_.at("/open").c_str(), 0777);

  JobLogFile missing;
  bool isMissing = false;
  std::string error;
  ASSERT_TRUE(missing.openExisting(root_.at("/var/log/new.out"), &isMissing, &error)) << error;
  EXPECT_TRUE(isMissing);
  EXPECT_FALSE(root_.exists("/var/log/new.out"));
  ASSERT_TRUE(missing.create(&error)) << error;
  EXPECT_TRUE(root_.exists("/var/log/new.out"));
  EXPECT_GE(missing.fd(), 0);

  JobLogFile found;
  // isMissing is still true from the first file, so the check after this call shows that
  // openExisting() resets it.
  ASSERT_TRUE(found.openExisting(root_.at("/var/log/old.out"), &isMissing, &error)) << error;
  EXPECT_FALSE(isMissing);
  EXPECT_GE(found.fd(), 0);
  ASSERT_TRUE(found.create(&error)) << "nothing to create";
  struct stat st;
  ASSERT_EQ(stat(root_.at("/var/log/old.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 500000000);
  EXPECT_EQ(root_.readFile("/var/log/old.out"), "last run\n");

  JobLogFile refused;
  // x.out does not exist either, yet the directory's mode decides first: the answer is a refusal,
  // not a missing file to create.
  EXPECT_FALSE(refused.openExisting(root_.at("/open/x.out"), &isMissing, &error));
  EXPECT_NE(error.find("writable by others"), std::string::npos) << error;
  EXPECT_FALSE(root_.exists("/open/x.out"));
}

// A link that an ordinary user placed anywhere on the way must not lead
// root's write elsewhere; a link that root placed (like /var/run) is fine.
TEST_F(JobLogFileTest, FollowsOnlyLinksThatRootPlaced) {
  std::optional<testing::TestUser> user = testing::testUser();
  ASSERT_TRUE(user) << "the test account is missing";
  root_.makeDirs("/etc/cron.d");
  root_.makeDirs("/home/user");
  // The test makes the link itself, but the user owns the directory around it and could replace
  // the link.
  ASSERT_EQ(chown(root_.at("/home/user").c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(symlink(root_.at("/etc").c_str(), root_.at("/home/user/logs").c_str()), 0);
  root_.makeDirs("/open");
  chmod(root_.at("/open").c_str(), 0777);
  ASSERT_EQ(symlink(root_.at("/etc").c_str(), root_.at("/open/logs").c_str()), 0);
  ASSERT_EQ(symlink(root_.at("/etc").c_str(), root_.at("/var/rootlink").c_str()), 0);

  for (const char* path : {"/home/user/logs/cron.d/job.out", "/open/logs/cron.d/job.out"}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(open(path, &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  }
  EXPECT_FALSE(root_.exists("/etc/cron.d/job.out"));
  EXPECT_TRUE(open("/var/rootlink/cron.d/job.out"));
  EXPECT_EQ(root_.readFile("/etc/cron.d/job.out"), "new");
}

// A relative path would be resolved in whatever directory the caller of the
// set-user-ID tool chose to start it from.
TEST_F(JobLogFileTest, RefusesARelativePath) {
  root_.writeFile("/var/log/job.out", "previous run", 0644);
  int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  // From here all three relative paths name an existing file, so a missing file cannot be the
  // reason for the refusal.
  ASSERT_EQ(chdir(root_.at("/var/log").c_str()), 0);
  for (const char* path : {"job.out", "./job.out", "../log/job.out"}) {
    SCOPED_TRACE(path);
    UniqueFd fd;
    std::string error;
    // Called directly because open() would put the root in front and make the path absolute.
    EXPECT_FALSE(openJobLogFile(path, &fd, &error));
    EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
  }
  EXPECT_EQ(fchdir(saved), 0);
  close(saved);
  EXPECT_EQ(root_.readFile("/var/log/job.out"), "previous run");
}

TEST_F(JobLogFileTest, EmptyPathHasNoLogFile) {
  UniqueFd fd;
  std::string error;
  EXPECT_FALSE(openJobLogFile("", &fd, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ExpandTildeInPath, ReplacesALeadingTildeByAHomeFromTheUserDatabase) {
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  // Copied because the later getpwnam() may reuse the storage that getpwuid() returned.
  std::string home = me->pw_dir;
  // A misleading HOME shows that the environment does not decide the result.
  setenv("HOME", "/elsewhere", 1);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"~", home},
      {"~/Library/Logs/x.log", (home == "/" ? "" : home) + "/Library/Logs/x.log"},
      {"~root/x", std::string(getpwnam("root")->pw_dir) + "/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"/var/log/~x", "/var/log/~x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandTildeInPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvern
