/*
 * Checks the directory and file openers against real entries in a temporary tree, and the owner
 * rule against a hand-filled stat. The first two tests run tables of cases, each with the expected
 * outcome and a fragment of the expected message; fragments are matched because some messages
 * carry the temporary root's path or the system's own error text. The last test hands the opened
 * directory to writeFileAtomicallyAt and looks at the result through ordinary paths.
 */
#include "platform/checked_directory.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/atomic_file.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using testing::TempRoot;

TEST(CheckedDirectoryTest, ALinkAnywhereOnThePathIsRefusedNotFollowed) {
  // The first two cases open only if the temporary root's own path has no link in it, as the walk
  // starts at /.
  TempRoot root;
  root.makeDirs("/real/inner");
  ASSERT_EQ(symlink(root.at("/real").c_str(), root.at("/link").c_str()), 0);
  ASSERT_EQ(symlink(root.at("/real/inner").c_str(), root.at("/real/last").c_str()), 0);
  struct Case {
    std::string path;
    bool opens;
    bool missing;
    const char* says;
  } cases[] = {
      {root.at("/real/inner"), true, false, ""},
      {root.at("/real//inner/"), true, false, ""},
      {root.at("/link/inner"), false, false, "/link is a symbolic link"},
      {root.at("/real/last"), false, false, "/real/last is a symbolic link"},
      {root.at("/real/none/inner"), false, true, "/real/none: No such file"},
      {root.at("/real/../real/inner"), false, false, "with \"..\" in it"},
      {root.at("/real/./inner"), false, false, "with \".\" in it"},
      {"real/inner", false, false, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    // Starts true so that the cases expecting false prove that the call resets it.
    bool missing = true;
    UniqueFd fd = openDirectoryWithoutLinks(c.path, &error, &missing);
    EXPECT_EQ(fd.valid(), c.opens) << error;
    EXPECT_EQ(missing, c.missing);
    if (!c.opens) {
      EXPECT_THAT(error, HasSubstr(c.says));
    }
  }
}

TEST(CheckedDirectoryTest, OnlyAGuardedRegularFileOfOneLinkIsOpened) {
  TempRoot root;
  root.makeDirs("/d/sub");
  root.writeFile("/d/good", "x", 0644);
  root.writeFile("/d/group-writable", "x", 0664);
  root.writeFile("/d/other-writable", "x", 0646);
  root.writeFile("/d/linked", "x", 0644);
  ASSERT_EQ(link(root.at("/d/linked").c_str(), root.at("/d/second-name").c_str()), 0);
  ASSERT_EQ(symlink(root.at("/d/good").c_str(), root.at("/d/symlink").c_str()), 0);
  // No process writes to this FIFO, so a blocking open of it would hang the test.
  ASSERT_EQ(mkfifo(root.at("/d/fifo").c_str(), 0644), 0);
  // chmod ignores the umask, so the write bits are set whatever mode writeFile ended up with.
  ASSERT_EQ(chmod(root.at("/d/group-writable").c_str(), 0664), 0);
  ASSERT_EQ(chmod(root.at("/d/other-writable").c_str(), 0646), 0);
  std::string error;
  UniqueFd dir = openDirectoryWithoutLinks(root.at("/d"), &error);
  ASSERT_TRUE(dir.valid()) << error;
  struct Case {
    const char* name;
    const char* refusal;  // empty: opened
  } cases[] = {
      {"good", ""},
      {"group-writable", "writable by group or others"},
      {"other-writable", "writable by group or others"},
      {"linked", "it has 2 links"},
      {"symlink", "it is a symbolic link"},
      {"fifo", "it is not a regular file"},
      {"sub", "it is not a regular file"},
      {"absent", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    std::string why;
    // The symlink and the absent name fail in openat; the others except "good" do open and are
    // then refused by their attributes.
    UniqueFd fd = openTrustedFileAt(dir.get(), c.name, &st, &why);
    EXPECT_EQ(fd.valid(), *c.refusal == '\0') << why;
    if (*c.refusal) {
      EXPECT_THAT(why, HasSubstr(c.refusal));
    }
  }
}

TEST(CheckedDirectoryTest, AFileOfAnotherUserIsNotTrustedByRoot) {
  // Filled by hand, since giving a real file to another user takes privileges. The mode passes the
  // write-bit test, so the owner decides.
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = 12345;
  std::string why;
  EXPECT_FALSE(ownedAndGuarded(st, &why));
  EXPECT_EQ(why, "it is owned by uid 12345");
  st.st_uid = geteuid();
  EXPECT_TRUE(ownedAndGuarded(st, &why)) << why;
}

TEST(CheckedDirectoryTest, AFileWrittenThroughTheDirectoryReplacesTheOldOneWhole) {
  TempRoot root;
  root.makeDirs("/d");
  // Mode 0600 differs from the 0644 asked for below, so the mode check shows that the old file's
  // mode is not kept.
  root.writeFile("/d/metrics.prom", "old\n", 0600);
  std::string error;
  UniqueFd dir = openDirectoryWithoutLinks(root.at("/d"), &error);
  ASSERT_TRUE(dir.valid()) << error;
  for (bool sync : {false, true}) {
    ASSERT_TRUE(writeFileAtomicallyAt(dir.get(), root.at("/d"), "metrics.prom", "new\n", 0644, sync,
                                      &error))
        << error;
    EXPECT_EQ(root.readFile("/d/metrics.prom"), "new\n");
    struct stat st;
    ASSERT_EQ(stat(root.at("/d/metrics.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  size_t entries = 0;
  // The iterator leaves out "." and "..", so metrics.prom alone gives 1.
  for (const auto& entry : std::filesystem::directory_iterator(root.at("/d"))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

}  // namespace
}  // namespace tolvern
