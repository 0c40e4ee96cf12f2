#include "jobs/job_log_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

class JobLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.makeDirs("/var/log"); }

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
  mode_t old = umask(077);
  EXPECT_TRUE(open("/var/log/job.out"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(root_.at("/var/log/job.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(root_.readFile("/var/log/job.out"), "new");
}

TEST_F(JobLogFileTest, TruncatesTheLastRunsOutputAndWritesAtTheStart) {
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
  chmod(root_.at("/sticky").c_str(), 01777);
  ASSERT_EQ(symlink(root_.at("/etc/target").c_str(), root_.at("/var/log/link.out").c_str()), 0);
  ASSERT_EQ(symlink(root_.at("/etc").c_str(), root_.at("/var/linkdir").c_str()), 0);
  ASSERT_EQ(link(root_.at("/etc/target").c_str(), root_.at("/var/log/hard.out").c_str()), 0);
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
  EXPECT_EQ(root_.readFile("/etc/target"), "precious");
  EXPECT_FALSE(root_.exists("/open/job.out"));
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
  std::string home = me->pw_dir;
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
