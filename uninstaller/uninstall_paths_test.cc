// What UninstallTool may remove, how it removes it, and how it reads its
// list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "testsupport/temp_root.h"
#include "uninstaller/install_prefixes.h"
#include "uninstaller/path_removal.h"
#include "uninstaller/uninstall_list.h"

namespace tolvern {
namespace {

using testing::TempRoot;

// The refused paths probe the edges of each rule. "/usr/libexec/tolvernx" shares the characters of
// a product folder but has no slash after them, "tolvernd.service.d" fails the exact comparison
// for files, and "com.orvane.TolvernTool." is the bare prefix with nothing following it. The "sub"
// case shows that a prefix counts only for names directly in its folder. Paths with "..", "." or a
// doubled or trailing slash are refused before any table is consulted, even where they begin with
// a product folder.
TEST(ProductPaths, OnlyTheProductsOwnPlaces) {
  struct Case {
    const char* path;
    bool product;
  } cases[] = {
      {"/usr/libexec/tolvern", true},
      {"/usr/libexec/tolvern/launchctl", true},
      {"/usr/lib/tolvern/TolvernUninstaller.app/Resources/uninstall.plist", true},
      {"/Library/Application Support/TolvernTool", true},
      {"/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist", true},
      {"/etc/systemd/system/tolvernd.service", true},
      {"/var/lib/tolvern/parked/anacron", true},
      {"/Library/Preferences/ByHost/com.orvane.TolvernTool.0123.plist", true},
      {"/var/log/daily.out", true},
      {"/lib/systemd/system/tolvernd.service", true},
      {"/usr/lib/systemd/system/tolvernd.service", true},
      {"/run/tolvern/auth", true},
      {"/var/run/tolverntool", true},
      {"/Library/LaunchDaemons/.com.orvane.tolvern.launchd.plist.tmp-1", true},
      {"/Library/Preferences/ByHost/.com.orvane.TolvernTool.vm.plist.tmp-1", true},
      // Outside, or only looking like it.
      {"/etc/passwd", false},
      {"/usr/libexec", false},
      {"/usr/libexec/tolvernx", false},
      {"/usr/libexec/tolvern/../../../etc/passwd", false},
      {"/usr/libexec/tolvern/./launchctl", false},
      {"/usr/libexec//tolvern", false},
      {"/usr/libexec/tolvern/", false},
      {"usr/libexec/tolvern", false},
      {"/", false},
      {"", false},
      {"/Library/Application Support", false},
      {"/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist.old", false},
      {"/etc/systemd/system/tolvernd.service.d", false},
      {"/var/lib/tolvernx", false},
      {"/Library/Preferences/ByHost/com.orvane.TolvernTool.", false},
      {"/Library/Preferences/ByHost/sub/com.orvane.TolvernTool.x", false},
      {"/etc/systemd/system/sshd.service", false},
      {"/Library/Preferences/ByHost/com.orvane.Other.plist", false},
      {"/var/log/syslog", false},
      {"/lib/systemd/system/other.service", false},
      {"/run", false},
      {"/run/tolvernx", false},
      {"/Library/LaunchDaemons", false},
      {"/Library/LaunchDaemons/.other.plist.tmp-1", false},
      {"/Library", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProductPath(c.path), c.product) << c.path;
  // The explicit length of 24 covers the 22 characters up to "a", the zero byte and the "b". Built
  // from a plain C string, the view would stop at "a" and be an accepted product path, so the zero
  // byte would go untested.
  EXPECT_FALSE(isProductPath(std::string_view("/usr/libexec/tolvern/a\0b", 24)));
}

// The comparison is exact and nothing is normalized, so "/Library/" is refused although "/Library"
// is accepted.
TEST(ProductPaths, OnlyTheLaidOutSharedFoldersMayGoWhenEmpty) {
  for (const char* path : {"/Library", "/Library/LaunchDaemons", "/System/Library/LaunchDaemons",
                           "/Library/Preferences/ByHost"})
    EXPECT_TRUE(isLaidOutFolder(path)) << path;
  for (const char* path : {"/", "/usr", "/etc/systemd/system", "/Library/", "/Library/Other",
                           "/usr/share/bash-completion/completions", "/Library/../etc"})
    EXPECT_FALSE(isLaidOutFolder(path)) << path;
}

TEST(ProductPaths, TheShippedListStaysInside) {
  // The copy written below belongs to whoever runs the test, and readUninstallList() refuses a
  // list that root does not own.
  if (geteuid() != 0) GTEST_SKIP() << "the list must be root-owned to be read";
  UninstallList list;
  std::string error;
  // The source file is not root-owned everywhere; read it as text.
  std::ifstream in(TOLVERN_UNINSTALL_LIST);
  std::stringstream text;
  text << in.rdbuf();
  TempRoot root;
  root.writeFile("/list.plist", text.str());
  ASSERT_TRUE(readUninstallList(root.at("/list.plist"), &list, &error)) << error;
  // Without these checks an empty array would let the loops below pass without testing anything.
  EXPECT_FALSE(list.remove.empty());
  EXPECT_FALSE(list.data.empty());
  for (const auto* entries : {&list.remove, &list.data}) {
    for (std::string entry : *entries) {
      // Turns a wildcard into a sample name it would match: "com.orvane.TolvernTool.*" becomes
      // "com.orvane.TolvernTool.x". Dropping the "*" instead would leave the bare prefix, which
      // isProductPath() refuses.
      if (entry.back() == '*') entry.back() = 'x';
      EXPECT_TRUE(isProductPath(entry)) << entry;
    }
  }
  EXPECT_FALSE(list.removeIfEmpty.empty());
  // These entries must equal a laid-out folder exactly, so a wildcard here would fail the test.
  for (const std::string& folder : list.removeIfEmpty) EXPECT_TRUE(isLaidOutFolder(folder)) << folder;
}

// Gives each test a fresh temporary root with an "/outside" tree that no removal may touch. The
// tests plant links to that tree inside the installation, run a removal and then check
// outsideIntact().
class RemovalTest : public ::testing::Test {
 protected:
  RemovalTest() {
    root_.writeFile("/outside/keep", "precious");
    root_.makeDirs("/outside/folder");
    root_.writeFile("/outside/folder/keep", "precious too");
  }
  // Only `fixed` is mapped under the temporary root; `target` is stored in the link as given, so
  // callers pass it through root_.at() themselves. A failed ASSERT leaves this helper, not the
  // calling test, and needs a void function.
  void link(const char* target, const char* fixed) {
    ASSERT_EQ(symlink(target, root_.at(fixed).c_str()), 0) << fixed;
  }
  // Compares contents, so a file that was truncated rather than removed is noticed too.
  bool outsideIntact() {
    return root_.readFile("/outside/keep") == "precious" &&
           root_.readFile("/outside/folder/keep") == "precious too";
  }
  TempRoot root_;
};

// Covers both ways a removal can meet a link: "keep-link" is named as the path itself, while
// "to-outside" is come upon while the folder is being emptied.
TEST_F(RemovalTest, FoldersGoWholeAndLinksGoAsLinks) {
  root_.writeFile("/usr/lib/tolvern/app/Resources/list", "x");
  root_.writeFile("/usr/lib/tolvern/app/tool", "x");
  link(root_.at("/outside").c_str(), "/usr/lib/tolvern/app/to-outside");
  link(root_.at("/outside/keep").c_str(), "/usr/lib/tolvern/keep-link");
  std::string error;
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern/keep-link", &error), RemovalResult::Removed);
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern", &error), RemovalResult::Removed) << error;
  EXPECT_FALSE(root_.exists("/usr/lib/tolvern"));
  // The removal stops at the path it was given; the parent stays even though nothing is left in
  // it.
  EXPECT_TRUE(root_.exists("/usr/lib"));
  EXPECT_TRUE(outsideIntact());
  // Removing the same path twice gives Absent, not Failed, so an entry that is already gone does
  // not count as an error.
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern", &error), RemovalResult::Absent);
  EXPECT_EQ(removeInstalledPath("/no/such/folder/file", &error), RemovalResult::Absent);
}

// Here the product folder itself is a link to "/outside", so "/usr/lib/tolvern/keep" would reach a
// real file if the link were followed.
TEST_F(RemovalTest, ALinkOnTheWayIsNeverFollowed) {
  root_.makeDirs("/usr/lib");
  link(root_.at("/outside").c_str(), "/usr/lib/tolvern");
  std::string error;
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern/keep", &error), RemovalResult::BehindLink);
  // The message must name the folder that is the link, not the path that was asked for.
  EXPECT_NE(error.find("/usr/lib/tolvern is a link"), std::string::npos) << error;
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern/folder", &error), RemovalResult::BehindLink);
  // Removing an empty folder obeys the same rule; the folder behind the link holds a file, yet the
  // result is BehindLink and not NotEmpty.
  EXPECT_EQ(removeEmptyInstalledFolder("/usr/lib/tolvern/folder", &error),
            RemovalResult::BehindLink);
  EXPECT_TRUE(outsideIntact());
  // A file where a folder should be is a failure, not a link.
  root_.writeFile("/usr/share/tolvern", "file");
  EXPECT_EQ(removeInstalledPath("/usr/share/tolvern/x", &error), RemovalResult::Failed);
  EXPECT_NE(error.find("/usr/share/tolvern is not a folder"), std::string::npos) << error;
  // The link itself may go.
  EXPECT_EQ(removeInstalledPath("/usr/lib/tolvern", &error), RemovalResult::Removed);
  // Checked again because the link has now been removed, and its target must outlive it.
  EXPECT_TRUE(outsideIntact());
}

// `stays` tells whether the path exists after the call. It is false for "/Library/Missing" as
// well, which was never there, so only the result tells that case from a removed folder.
TEST_F(RemovalTest, AFolderGoesWhenEmptyOnly) {
  root_.makeDirs("/Library/Empty");
  root_.writeFile("/Library/Full/file", "x");
  link(root_.at("/outside/folder").c_str(), "/Library/Linked");
  root_.writeFile("/Library/File", "x");
  struct Case {
    const char* path;
    RemovalResult result;
    bool stays;
  } cases[] = {
      {"/Library/Empty", RemovalResult::Removed, false},
      {"/Library/Full", RemovalResult::NotEmpty, true},
      {"/Library/Linked", RemovalResult::Absent, true},  // a link is not the folder
      {"/Library/File", RemovalResult::Absent, true},
      {"/Library/Missing", RemovalResult::Absent, false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(removeEmptyInstalledFolder(c.path, &error), c.result) << c.path << ": " << error;
    EXPECT_EQ(root_.exists(c.path), c.stays) << c.path;
  }
  EXPECT_TRUE(outsideIntact());
}

// The two matching names come back in sorted order, and "com.other.plist" lacks the prefix.
// "/var/log/daily.out" was never created but is still returned, since an entry without "*" is
// passed on without a look at the disk. The wildcard in a missing folder adds nothing and is no
// error.
TEST_F(RemovalTest, WildcardsMatchNamesInTheFolderOnly) {
  root_.writeFile("/Library/Preferences/ByHost/com.orvane.TolvernTool.1.plist", "x");
  root_.writeFile("/Library/Preferences/ByHost/com.orvane.TolvernTool.1.plist.lock", "x");
  root_.writeFile("/Library/Preferences/ByHost/com.other.plist", "x");
  std::vector<std::string> paths = expandUninstallEntries(
      {"/Library/Preferences/ByHost/com.orvane.TolvernTool.*", "/var/log/daily.out",
       "/no/such/folder/x*"});
  // Vectors compare in order, so this also pins the order: entries as listed, and within a
  // wildcard the shorter name before the one that extends it with ".lock".
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/Library/Preferences/ByHost/com.orvane.TolvernTool.1.plist",
                       "/Library/Preferences/ByHost/com.orvane.TolvernTool.1.plist.lock",
                       "/var/log/daily.out"}));
}

// Each body is placed between `head` and a closing plist tag, so a case states only what differs.
// An empty dictionary is accepted: no key is required. The lone "<dict>" is never closed and so is
// a syntax error, for which only the word "line" is expected in the message. The last case has
// valid content and fails on its mode alone.
TEST(UninstallListReading, RefusesWhatItCannotTrustOrUnderstand) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root-owned files";
  TempRoot root;
  const char* head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    const char* body;
    mode_t mode;
    const char* errorPart;  // null: read fine
  } cases[] = {
      {"<dict><key>Remove</key><array><string>/a</string></array></dict>", 0644, nullptr},
      {"<dict/>", 0644, nullptr},
      {"<dict><key>Remove</key><array><integer>1</integer></array></dict>", 0644,
       "holds something other than a path"},
      {"<dict><key>Data</key><string>/a</string></dict>", 0644, "\"Data\" is not an array"},
      {"<array/>", 0644, "does not hold a dictionary"},
      {"<dict>", 0644, "line"},
      {"<dict/>", 0666, "only root can change"},
  };
  for (const Case& c : cases) {
    root.writeFile("/list.plist", std::string(head) + c.body + "</plist>\n", c.mode);
    // A mode given when a file is created is cut by the umask: 0666 under a umask of 022 becomes
    // 0644, and the last case would then be accepted. chmod() is not subject to the umask.
    chmod(root.at("/list.plist").c_str(), c.mode);
    // Declared inside the loop so that no entries or error text carry over from the case before.
    UninstallList list;
    std::string error;
    bool read = readUninstallList(root.at("/list.plist"), &list, &error);
    if (!c.errorPart) {
      EXPECT_TRUE(read) << c.body << ": " << error;
    } else {
      EXPECT_FALSE(read) << c.body;
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.body << ": " << error;
    }
  }
  // A folder others may write to (without the sticky bit) is not trusted,
  // nor a list or a folder another user owns.
  root.makeDirs("/open", 0777);
  // Set explicitly for the same reason: under a umask of 022 the folder would end up 0755, which
  // others cannot write to.
  chmod(root.at("/open").c_str(), 0777);
  root.writeFile("/open/list.plist", std::string(head) + "<dict/></plist>\n");
  root.writeFile("/theirs/list.plist", std::string(head) + "<dict/></plist>\n");
  // Only the folder changes owner; the list in it stays root's. The refusal must therefore come
  // from the check of the folders on the way, since a folder's owner can replace the files in it.
  ASSERT_EQ(chown(root.at("/theirs").c_str(), 4242, 0), 0);
  root.writeFile("/mine/list.plist", std::string(head) + "<dict/></plist>\n");
  // The reverse case: the folder stays root's and only the list belongs to another user.
  ASSERT_EQ(chown(root.at("/mine/list.plist").c_str(), 4242, 0), 0);
  // The expected texts tell the two checks apart: "may be changed by others" is about a folder on
  // the way, "only root can change" about the list file itself. A refusal for the wrong reason
  // thus fails the test.
  for (const auto& [path, errorPart] :
       {std::pair<const char*, const char*>{"/open/list.plist", "may be changed by others"},
        {"/theirs/list.plist", "may be changed by others"},
        {"/mine/list.plist", "only root can change"}}) {
    UninstallList list;
    std::string error;
    EXPECT_FALSE(readUninstallList(root.at(path), &list, &error)) << path;
    EXPECT_NE(error.find(errorPart), std::string::npos) << path << ": " << error;
  }
}

}  // namespace
}  // namespace tolvern
