// installTool and rerunPrivileged in-process, on a tool, a link and a job
// description laid out in a temporary root (the test runs as root).
#include "admin/install_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "admin/pane_contract.h"
#include "daemon/tolvern_daemon.h"
#include "jobs/job_controller.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_root.h"

extern char** environ;

namespace tolvern {
namespace {

constexpr char kTool[] = "/usr/sbin/TolvernTool";
constexpr uid_t kSomeUser = 4242;
constexpr gid_t kSomeGroup = 4343;

// Uses lstat, so a link is described itself and not its target. A missing path leaves the
// structure zeroed, and a st_mode of 0 therefore means that nothing is there.
struct stat statOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st;
}

// The change time moves with every successful chmod or chown, even one that sets the same value,
// so equal times show that no such call was made.
bool sameChangeTime(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Empty when the path is missing or is no link, because the error goes into `ec` and nothing is
// thrown.
std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Each test starts with a tool of mode 0755, an empty stored job list and a template, but with
// neither link nor description, so a first installTool has every step to do.
class InstallToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    Preferences prefs(Preferences::domainFilePath());
    // Gives the job list step a stored list to read. One test removes this file again to see that
    // the step writes it anew.
    prefs.setValue(kScheduledJobsKey, Value(Array{}));
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    ASSERT_TRUE(prefs.synchronize());
    placeTool(kTool, 0755);
    writeTemplate(0644);
    root_.makeDirs("/Library/Application Support");
  }
  void TearDown() override {
    // Both overrides are process-wide, so without this reset the next test would inherit a path in
    // a removed root or a starter whose captured variables are gone.
    setToolPathForTesting(std::nullopt);
    setPrivilegedStarterForTesting(nullptr);
  }

  void placeTool(const std::string& fixed, mode_t mode) {
    root_.writeFile(fixed, "tool v2\n", 0755);
    tool_ = root_.at(fixed);
    chmod(tool_.c_str(), mode);
    setToolPathForTesting(tool_);
  }
  // The first argument names another path, so installing has to replace it; "-x" and "Disabled"
  // are there to show that the rest of the dictionary survives.
  void writeTemplate(mode_t mode) {
    root_.writeFile(std::string(pane::kBundlePath) + kServiceTemplateSubpath,
                    writeXmlPropertyList(Value(Dictionary{
                        {"Disabled", true},
                        {"Label", "com.orvane.tolvernd"},
                        {"ProgramArguments", Array{Value("/usr/sbin/old"), Value("-x")}}})),
                    mode);
  }
  std::string link() const { return root_.at(kToolLinkPath); }
  std::string description() const { return ComOrvaneTolvernDaemon::launchdPlistPath(); }
  std::optional<Dictionary> descriptionDictionary() const {
    Value value;
    // launchdPlistPath includes the root while readFile takes a path inside it, so the root's
    // prefix is cut off first.
    std::string text = root_.readFile(description().substr(root_.path().size()));
    if (!parseXmlPropertyList(text, &value, nullptr) || !value.isDictionary()) return std::nullopt;
    return value.dictionary();
  }

  testing::TempRoot root_;
  std::string tool_;
};

TEST_F(InstallToolTest, AToolAlreadyRightIsNotTouched) {
  chmod(tool_.c_str(), 04711);
  // The first run does the repairs and creates the description; only the second one must find
  // nothing to change.
  ASSERT_TRUE(installTool());
  struct stat tool = statOf(tool_);
  struct stat desc = statOf(description());
  ASSERT_TRUE(installTool());
  EXPECT_TRUE(sameChangeTime(statOf(tool_), tool));  // no fchown, no fchmod
  EXPECT_TRUE(sameChangeTime(statOf(description()), desc));  // not rewritten
  // A file replaced by a rename would have another inode number, so this also catches a rewrite
  // with identical contents.
  EXPECT_EQ(statOf(description()).st_ino, desc.st_ino);
}

// The change of owner clears the set-user-ID bit: a tool that had the
// wanted mode already must have it set again.
TEST_F(InstallToolTest, AnotherOwnersToolBecomesRootsWithItsGroupKept) {
  for (const mode_t mode : {0755, 04711}) {
    SCOPED_TRACE(mode);
    // The owner is set before the mode, because chown would clear the set-user-ID bit that the
    // 04711 pass needs to start with.
    ASSERT_EQ(chown(tool_.c_str(), kSomeUser, kSomeGroup), 0);
    ASSERT_EQ(chmod(tool_.c_str(), mode), 0);
    ASSERT_TRUE(installTool());
    struct stat st = statOf(tool_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kSomeGroup);
    EXPECT_EQ(st.st_mode & 07777, 04711u);
  }
}

TEST_F(InstallToolTest, TheLinkIsMadeToPointAtTheTool) {
  root_.writeFile("/opt/old/TolvernTool", "tool v1\n", 0755);
  struct Case {
    const char* what;
    std::function<void()> lay;
    bool linkExpected;
  } cases[] = {
      {"no link", [] {}, true},
      {"a link to an older copy",
       [&] { symlink(root_.at("/opt/old/TolvernTool").c_str(), link().c_str()); }, true},
      {"a link to nothing", [&] { symlink(root_.at("/opt/gone").c_str(), link().c_str()); }, true},
      {"a regular file", [&] { root_.writeFile(kToolLinkPath, "mine\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the link path from the case before, as symlink fails when the name already exists.
    std::filesystem::remove(link());
    c.lay();
    // True for the regular file as well: repairLink opens and locks it, sees that it is no link
    // and leaves it alone without calling that a failure.
    EXPECT_TRUE(installTool());
    if (c.linkExpected) {
      EXPECT_EQ(linkTarget(link()), tool_);
    } else {
      EXPECT_EQ(root_.readFile(kToolLinkPath), "mine\n");
    }
    EXPECT_FALSE(root_.exists(kToolTemporaryLinkPath));
    // Being based on lstat, this would also notice a temporary link that points to nothing.
    EXPECT_EQ(statOf(root_.at(kToolTemporaryLinkPath)).st_mode, 0u);
  }
}

TEST_F(InstallToolTest, TheJobDescriptionComesFromTheTemplateAndNamesTheTool) {
  // A template of mode 0600 shows that the description gets 0644 from the installer and does not
  // take over the template's mode.
  writeTemplate(0600);
  ASSERT_TRUE(installTool());
  std::optional<Dictionary> d = descriptionDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->find("ProgramArguments")->array(), (Array{Value(tool_), Value("-x")}));
  EXPECT_EQ(*d->find("Disabled"), Value(true));
  struct stat st = statOf(description());
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A description of another owner and mode is repaired, its switch kept.
  ASSERT_EQ(chown(description().c_str(), kSomeUser, kSomeGroup), 0);
  // 0664 differs from 0644 in the group's write bit alone, so together with the foreign owner both
  // halves of repairOwnerAndMode have work to do.
  ASSERT_EQ(chmod(description().c_str(), 0664), 0);
  ASSERT_TRUE(installTool());
  st = statOf(description());
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InstallToolTest, WithoutDescriptionOrTemplateTheEarlierStepsStayDone) {
  std::filesystem::remove_all(root_.at(pane::kBundlePath));
  std::filesystem::remove(Preferences::domainFilePath());
  // The description is the last step, so its failure makes the answer false but undoes nothing:
  // the tool has its mode, the link works and the preferences file, removed above, holds a job
  // list again.
  EXPECT_FALSE(installTool());
  EXPECT_EQ(statOf(tool_).st_mode & 07777, 04711u);
  EXPECT_EQ(linkTarget(link()), tool_);
  EXPECT_TRUE(Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey));
  EXPECT_FALSE(root_.exists(description().substr(root_.path().size())));
}

// The tool must lie where only root can change it; elsewhere it, the link
// and the description are left as they are.
TEST_F(InstallToolTest, AToolWhereOthersCanChangeItIsLeftAlone) {
  testing::TempRoot outside;  // TOLVERN_ROOT now names this one
  outside.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // Copies the template from the first root, so that a description missing afterwards comes from
  // the skipped step and not from a lack of something to install.
  outside.writeFile(std::string(pane::kBundlePath) + kServiceTemplateSubpath,
                    root_.readFile(std::string(pane::kBundlePath) + kServiceTemplateSubpath));
  outside.makeDirs("/Library/Application Support");
  struct Case {
    const char* what;
    // Path inside the new root. Empty stands for a tool in the first root, which lies outside the
    // one now in force.
    std::string tool;
    std::function<void()> lay;
    // A bad place inside the root gives one log line; a tool outside a test root is passed over
    // silently.
    bool logged;
  } cases[] = {
      {"a directory anyone may write", "/home/u/TolvernTool",
       [&] { chmod(outside.at("/home/u").c_str(), 01777); }, true},
      {"a directory of another user", "/home/v/TolvernTool",
       [&] { chown(outside.at("/home/v").c_str(), kSomeUser, kSomeGroup); }, true},
      {"a directory its group may write", "/home/w/TolvernTool",
       [&] { chown(outside.at("/home/w").c_str(), 0, kSomeGroup); chmod(outside.at("/home/w").c_str(), 0775); }, true},
      {"root's directory inside another user's", "/home/x/bin/TolvernTool",
       [&] { chown(outside.at("/home/x").c_str(), kSomeUser, kSomeGroup); }, true},
      {"root's directory inside one anyone may write", "/shared/bin/TolvernTool",
       [&] { chmod(outside.at("/shared").c_str(), 0777); }, true},
      {"a second link to the file", "/usr/sbin/linked/TolvernTool",
       [&] { ::link(outside.at("/usr/sbin/linked/TolvernTool").c_str(), outside.at("/usr/sbin/twin").c_str()); }, true},
      {"outside the system root", "", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.tool.empty() ? root_.at("/elsewhere/TolvernTool") : outside.at(c.tool);
    std::filesystem::create_directories(path.substr(0, path.rfind('/')));
    {
      // The inner block closes the stream, so the contents are written before the mode is set and
      // the case arranges its directories.
      std::ofstream(path) << "tool v2\n";
    }
    chmod(path.c_str(), 0755);
    // Runs after the directories and the tool exist, since the cases change the owner or mode of
    // those directories or add a second link to the file.
    c.lay();
    setToolPathForTesting(path);
    testing::CapturedLog log;
    EXPECT_FALSE(installTool());
    // The mode is still the one set above, so the refusal came before repairToolFile could set
    // 04711.
    EXPECT_EQ(statOf(path).st_mode & 07777, 0755u);
    EXPECT_FALSE(outside.exists(kToolLinkPath));
    EXPECT_FALSE(outside.exists(description().substr(outside.path().size())));
    EXPECT_EQ(log.lines.size(), c.logged ? 1u : 0u);
    // The job list is brought into its stored form all the same.
    EXPECT_TRUE(Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey));
  }
}

TEST_F(InstallToolTest, AToolLockedByAnotherProcessFailsAtOnce) {
  UniqueFd held(open(tool_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  // A lock taken on another open file description is another holder.
  EXPECT_FALSE(installTool());
  // repairToolFile gives up when it cannot get the lock, and installTool returns before it reaches
  // the link, so neither the mode nor the link path has changed.
  EXPECT_EQ(statOf(tool_).st_mode & 07777, 0755u);
  EXPECT_FALSE(root_.exists(kToolLinkPath));
}

// rerunPrivileged with the privileged start faked: a shell that stores what
// arrives on its standard input and exits with the status the row names.
TEST_F(InstallToolTest, RerunLowersTheModeFeedsTheChildAndTakesItsStatus) {
  // Set once, before the loop. The fake child does not put the mode back, so the first pass lowers
  // 04777 to 0755 and the second finds nothing left to clear.
  chmod(tool_.c_str(), 04777);
  std::string received = root_.at("/received");
  for (int childStatus : {0, 1}) {
    SCOPED_TRACE(childStatus);
    mode_t modeAtStart = 0;
    std::vector<std::string> argumentsSeen;
    setPrivilegedStarterForTesting([&](const std::string& path,
                                       const std::vector<std::string>& arguments)
                                       -> std::optional<PrivilegedChild> {
      // Read inside the starter, which shows that the mode was already lowered when the child was
      // about to start, not merely at the end.
      modeAtStart = statOf(path).st_mode & 07777;
      argumentsSeen = arguments;
      int ends[2];
      // A socket pair carries both directions over one descriptor, as the "r+" stream needs.
      // Close-on-exec keeps the parent's end out of the shell; if the shell held it, cat would
      // never see the end of its input. The copies made by dup2 do not carry that flag.
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
      // cat runs until rerunPrivileged closes the stream, and only then does the shell exit with
      // the row's status.
      std::string script = "cat > " + received + "; exit " + std::to_string(childStatus);
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), nullptr};
      pid_t pid;
      int r = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      // The child has its own copies by now, and this process keeps only the end it writes to.
      close(ends[1]);
      if (r != 0) return std::nullopt;
      return PrivilegedChild{fdopen(ends[0], "r+"), pid};
    });
    // This process's standard input: what the caller wrote after its form.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // The 14 bytes fit into the pipe's buffer, so writing before anyone reads does not block.
    ASSERT_EQ(write(input[1], "after the form", 14), 14);
    // With the last write end closed, the read loop in rerunPrivileged gets 0 after the text and
    // stops; otherwise it would wait for more.
    close(input[1]);
    int savedStdin = dup(0);
    dup2(input[0], 0);
    close(input[0]);
    bool result = rerunPrivileged(std::string("-S"));
    // Standard input is put back before the checks, so a failing one cannot leave the pipe in its
    // place for later tests.
    dup2(savedStdin, 0);
    close(savedStdin);

    EXPECT_EQ(result, childStatus == 0);
    EXPECT_EQ(modeAtStart, 0755u);  // 04777 without set-user-ID and group/other write
    EXPECT_EQ(argumentsSeen, (std::vector<std::string>{"-s", "-S"}));
    EXPECT_EQ(root_.readFile("/received"), "after the form");
  }
}

}  // namespace
}  // namespace tolvern
