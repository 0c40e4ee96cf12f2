// A store write must reach the disk before it replaces the old file: the
// temporary file is synced before it is renamed over the store, and the
// folder after. This program defines fsync and renameat itself, so the
// store's calls come here (the store is linked in statically) and are
// recorded before they go on to the kernel.
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/preferences.h"
#include "platform/value.h"
#include "testsupport/temp_root.h"

namespace {

std::vector<std::string>& calls() {
  static std::vector<std::string> recorded;
  return recorded;
}

std::string pathOf(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace

extern "C" int fsync(int fd) {
  calls().push_back("fsync " + pathOf(fd));
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  calls().push_back("rename " + pathOf(fromDir) + "/" + from + " " + pathOf(toDir) + "/" + to);
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
}

namespace tolvern {
namespace {

TEST(PreferencesDurabilityTest, TemporaryFileIsSyncedBeforeItReplacesTheStoreAndTheFolderAfter) {
  testing::TempRoot root;
  std::string file = root.at("/Library/Preferences/ByHost/test.plist");
  std::string folder = file.substr(0, file.rfind('/'));
  for (int write = 0; write < 2; ++write) {  // creating the store, then replacing it
    SCOPED_TRACE(write);
    calls().clear();
    Preferences prefs(file);
    prefs.setValue("k", Value(write));
    ASSERT_TRUE(prefs.synchronize());

    size_t rename = 0;
    while (rename < calls().size() && calls()[rename].rfind("rename ", 0) != 0) ++rename;
    ASSERT_LT(rename, calls().size()) << "no rename";
    std::string move = calls()[rename].substr(7);
    std::string temporary = move.substr(0, move.find(' '));
    EXPECT_EQ(move.substr(move.find(' ') + 1), file);
    ASSERT_GT(rename, 0u);
    EXPECT_EQ(calls()[rename - 1], "fsync " + temporary) << "synced just before the rename";
    ASSERT_LT(rename + 1, calls().size());
    EXPECT_EQ(calls()[rename + 1], "fsync " + folder);
  }
}

}  // namespace
}  // namespace tolvern
