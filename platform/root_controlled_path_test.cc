/*
 * Builds one file tree under a temporary root, with owners, modes and links that differ entry by
 * entry, and then asks onlyRootCanChange about paths in it. The tree is finished before the first
 * question, and the questions leave it as it is, so the rows don't depend on their order. Three
 * direct checks name the runner explicitly, and the table then uses the default one.
 */
#include "platform/root_controlled_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

// Each row makes a tree in a test root (as root) and asks about one path
// in it; a refusal must name the entry that others may change.
TEST(RootControlledPathTest, OnlyFilesAndFoldersRootAloneMayChangePass) {
  // Giving files to another user needs root, and the table's calls name no runner, so they take
  // this process's effective user, which must be root for the expected refusals to hold.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  struct Row {
    const char* what;
    const char* path;
    bool mayBeMissing;
    // Looked for as a part of *why, so the test root's path may stand before it and the user's
    // number after it.
    const char* refusalNames;  // "" when the path passes
  } rows[] = {
      {"root's program in root's folders", "/usr/bin/prog", false, ""},
      {"a program of the user's", "/usr/bin/users", false, "/usr/bin/users is owned by user"},
      {"a program others may write", "/usr/bin/open", false, "/usr/bin/open is writable by others"},
      {"root's program in a folder of the user's", "/home/u/prog", false, "/home/u is owned by user"},
      {"root's folder below a folder of the user's", "/home/u/bin/prog", false,
       "/home/u is owned by user"},
      {"a folder others may write to", "/shared/prog", false, "/shared is writable by others"},
      {"a sticky folder others may write to", "/sticky/prog", false, "/sticky is writable by others"},
      {"a folder root's group may write to", "/rootgroup/prog", false, ""},
      {"a folder another group may write to", "/othergroup/prog", false,
       "/othergroup is writable by group"},
      {"a link root placed to root's program", "/usr/bin/link", false, ""},
      {"a relative link through ..", "/usr/sbin/up", false, ""},
      {"a link in the user's folder", "/home/u/link", false, "/home/u is owned by user"},
      {"root's link to a program in the user's folder", "/usr/bin/tohome", false,
       "/home/u is owned by user"},
      {"a link loop", "/usr/bin/loop", false, "too many links"},
      {"a missing program", "/usr/bin/missing", false, "cannot be examined"},
      {"a missing program root's folder would hold", "/usr/bin/missing", true, ""},
      {"a missing folder below root's", "/usr/new/dir/prog", true, ""},
      {"a missing program in the user's folder", "/home/u/missing", true, "/home/u is owned by user"},
      {"a path outside the root through /tmp", "/tmp/prog", false, "/tmp is writable by others"},
  };
  TempRoot root;
  const auto at = [&](const char* path) { return root.at(path); };
  root.writeFile("/usr/bin/prog", "#!/bin/sh\n", 0755);
  root.writeFile("/usr/bin/users", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chown(at("/usr/bin/users").c_str(), user->uid, user->gid), 0);
  root.writeFile("/usr/bin/open", "#!/bin/sh\n", 0757);
  // chmod ignores the umask, so the write bit for others is surely set here.
  ASSERT_EQ(chmod(at("/usr/bin/open").c_str(), 0757), 0);
  root.writeFile("/home/u/prog", "#!/bin/sh\n", 0755);
  root.writeFile("/home/u/bin/prog", "#!/bin/sh\n", 0755);
  // Changes the folder alone: prog and bin inside stay root's, so their refusals must come from
  // the folder above them.
  ASSERT_EQ(chown(at("/home/u").c_str(), user->uid, user->gid), 0);
  for (const char* dir : {"/shared", "/sticky", "/rootgroup", "/othergroup"})
    root.writeFile(std::string(dir) + "/prog", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chmod(at("/shared").c_str(), 0777), 0);
  // The sticky bit stops users from removing each other's files, but they can still add entries,
  // so the row expects a refusal.
  ASSERT_EQ(chmod(at("/sticky").c_str(), 01777), 0);
  ASSERT_EQ(chmod(at("/rootgroup").c_str(), 0775), 0);
  ASSERT_EQ(chmod(at("/othergroup").c_str(), 0775), 0);
  // Same mode as /rootgroup, so the group alone makes one pass and the other fail.
  ASSERT_EQ(chown(at("/othergroup").c_str(), 0, user->gid), 0);
  ASSERT_EQ(symlink("prog", at("/usr/bin/link").c_str()), 0);
  root.makeDirs("/usr/sbin");
  // From /usr/sbin this leads to /usr/bin/prog, by way of both ".." and ".".
  ASSERT_EQ(symlink("../bin/./prog", at("/usr/sbin/up").c_str()), 0);
  ASSERT_EQ(symlink("prog", at("/home/u/link").c_str()), 0);
  // Climbs from /usr/bin to the test root and down into /home/u. An absolute target would start at
  // the machine's own root instead.
  ASSERT_EQ(symlink("../../home/u/prog", at("/usr/bin/tohome").c_str()), 0);
  // Points at itself, so following it ends only at a limit on links.
  ASSERT_EQ(symlink("loop", at("/usr/bin/loop").c_str()), 0);

  // The user a program runs as may change it: a front-end asks as root's
  // tool would, whoever runs the front-end.
  std::string why;
  EXPECT_TRUE(onlyRootCanChange(at("/usr/bin/users"), false, &why, user->uid)) << why;
  EXPECT_TRUE(onlyRootCanChange(at("/home/u/prog"), false, &why, user->uid)) << why;
  // The path that just passed for its owner must fail once the runner is root.
  EXPECT_FALSE(onlyRootCanChange(at("/home/u/prog"), false, &why, 0));
  EXPECT_NE(why.find("/home/u is owned by user"), std::string::npos) << why;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Paths under /tmp are the machine's own, outside the test root.
    const bool machines = std::string(row.path).rfind("/tmp/", 0) == 0;
    // The folder /tmp is refused before the program matters, so /tmp/prog need not exist.
    const std::string path = machines ? row.path : at(row.path);
    std::string why;
    const bool passes = onlyRootCanChange(path, row.mayBeMissing, &why);
    if (*row.refusalNames == '\0') {
      EXPECT_TRUE(passes) << why;
    } else {
      EXPECT_FALSE(passes);
      EXPECT_NE(why.find(row.refusalNames), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace tolvern
