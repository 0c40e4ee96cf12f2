/*
 * Checks the lookups against a small bundle laid out in a temporary root, and mainBundle() against
 * the test program itself. The fixture creates files, a folder and links first, then opens the
 * bundle over them.
 */
#include "uninstaller/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    root_.makeDirs("/app/Resources/Tolvern.post_uninstall.d");
    root_.writeFile("/app/Resources/uninstall.plist", "<plist/>");
    root_.writeFile("/app/UninstallTool", "#!/bin/sh\n", 0755);
    root_.writeFile("/app/NotExecutable", "x", 0644);
    // Both link targets are relative, so they resolve inside Resources; only the first one exists.
    symlink("uninstall.plist", root_.at("/app/Resources/linked.plist").c_str());
    symlink("missing.plist", root_.at("/app/Resources/dangling.plist").c_str());
  }
  TempRoot root_;
  // Initialized after root_, whose path it needs. The trailing slash is deliberate: the expected
  // paths below have none, so they also check that it is cut.
  Bundle bundle_{root_.at("/app/")};
};

TEST_F(BundleTest, ResourcesAreFoundOnlyWhenTheyAreFiles) {
  struct Case {
    const char* name;
    const char* type;
    const char* expected;  // inside the bundle; null: absent
  } cases[] = {
      {"uninstall", "plist", "/Resources/uninstall.plist"},
      {"linked", "plist", "/Resources/linked.plist"},
      {"dangling", "plist", nullptr},
      {"Tolvern", "post_uninstall", nullptr},  // a folder of that name
      {"missing", "plist", nullptr},
      {"../UninstallTool", "", nullptr},
      {"..", "", nullptr},
      {"uninstall", "plist/..", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> found = bundle_.pathForResource(c.name, c.type);
    if (c.expected) {
      ASSERT_TRUE(found) << c.name;
      // A link is answered with its own path, not its target's, so "linked" expects linked.plist.
      EXPECT_EQ(*found, root_.at("/app") + c.expected);
    } else {
      EXPECT_FALSE(found) << c.name << "." << c.type;
    }
  }
}

TEST_F(BundleTest, AuxiliaryExecutableMustBeExecutable) {
  EXPECT_EQ(bundle_.pathForAuxiliaryExecutable("UninstallTool"), root_.at("/app/UninstallTool"));
  EXPECT_FALSE(bundle_.pathForAuxiliaryExecutable("NotExecutable"));
  // Folders usually have execute permission too, so the regular file check is what rules this one
  // out.
  EXPECT_FALSE(bundle_.pathForAuxiliaryExecutable("Resources"));
  EXPECT_FALSE(bundle_.pathForAuxiliaryExecutable("Missing"));
}

TEST(MainBundle, IsTheFolderOfTheRunningProgram) {
  std::optional<Bundle> bundle = Bundle::mainBundle();
  ASSERT_TRUE(bundle);
  char self[4096];
  // readlink() adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string path(self, size_t(n));
  EXPECT_EQ(bundle->bundlePath(), path.substr(0, path.rfind('/')));
}

}  // namespace
}  // namespace tolvern
