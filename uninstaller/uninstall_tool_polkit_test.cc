// UninstallTool as the uninstaller starts it: as an ordinary user, with a
// form polkit granted on its standard input, so that it must run itself
// again as root through the authorize helper. polkitd decides on a private
// bus; the user's programs run in a sandbox whose / is the test root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "testsupport/polkit_fixture.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PolkitFixture;
using testing::RunOptions;
using testing::RunResult;

// Runs the built uninstaller end to end as an ordinary account, once with a granted form and once
// with made-up bytes. The fixture fills a test root with a polkit rule for that account, the
// programs and a tiny installation, and each test then starts its command through the same helper.
// Results are read back from the root: which files remain, and what the post-uninstall script
// recorded. The granted run also listens for progress messages on the private bus.
constexpr const char kRight[] = "com.orvane.tolvern.toolrun";
constexpr const char kTool[] = "/opt/tolvern/TolvernUninstaller.app/UninstallTool";
constexpr const char kList[] = "/opt/tolvern/TolvernUninstaller.app/Resources/uninstall.plist";
constexpr const char kScript[] =
    "/opt/tolvern/TolvernUninstaller.app/Resources/Tolvern.post_uninstall";
constexpr const char kProbe[] = "/usr/libexec/tolvern/probe";

class UninstallToolPolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp and the test body does not run, so the tests may dereference user_
    // and polkit_ unchecked.
    if (!PolkitFixture::available()) GTEST_SKIP() << "needs root, unshare and polkitd";
    user_ = testing::testUser();
    if (!user_) GTEST_SKIP() << "test account missing (scripts/setup.sh)";
    std::string packaging = std::string(TOLVERN_SOURCE_DIR) + "/packaging/";
    polkit_ = std::make_unique<PolkitFixture>(
        root_, packaging + "com.orvane.tolvern.policy",
        PolkitFixture::grantOnlyTo("com.orvane.tolvern.admin", user_->name),
        std::vector<std::string>{packaging + "com.orvane.Tolvern.conf"});
    if (!polkit_->running()) GTEST_SKIP() << "polkitd did not start on the private bus";
    // The leading 4 is the set-user-ID bit: started by the ordinary user, this helper runs with
    // its owner's identity. The other programs are plain 0755 and gain nothing.
    polkit_->installProgram(testing::builtProgram("authorize"), "/usr/libexec/tolvern/authorize",
                            04755);
    polkit_->installProgram(testing::builtProgram("authorizer_probe"), kProbe, 0755);
    polkit_->installProgram(testing::builtProgram("TolvernUninstaller.app/UninstallTool"), kTool,
                            0755);
    root_.writeFile(kList,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>Remove</key><array>"
                    "<string>/Library/PreferencePanes/Tolvern.prefPane</string>"
                    "<string>/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist</string>"
                    "</array>\n</dict>\n</plist>\n");
    // The script records its effective user ID, so the file shows both that it ran and as whom.
    root_.writeFile(kScript, "#!/bin/sh\nid -u > /var/record/script\n", 0755);
    root_.writeFile("/Library/PreferencePanes/Tolvern.prefPane/Contents/Info.plist", "pane");
    root_.writeFile("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist", "job");
    // The list does not name this neighbour, so it must survive the removal.
    root_.writeFile("/Library/LaunchDaemons/other.plist", "other");
    // Open to all users, so a script run without root could still write its ID and the mistake
    // would show.
    root_.makeDirs("/var/record", 0777);
  }

  RunResult asUser(std::vector<std::string> argv, std::string input = "") {
    RunOptions options;
    options.argv = std::move(argv);
    options.uid = user_->uid;
    options.gid = user_->gid;
    options.stdinData = std::move(input);
    return polkit_->runInside(options);
  }

  // True while either item remains, so only a false result proves that both are gone.
  bool installed() const {
    return root_.exists("/Library/PreferencePanes/Tolvern.prefPane") ||
           root_.exists("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist");
  }

  testing::TempRoot root_;
  std::optional<testing::TestUser> user_;
  std::unique_ptr<PolkitFixture> polkit_;
};

TEST_F(UninstallToolPolkitTest, AGrantedUserRunsItAsRoot) {
  RunLoop loop;
  // The observer lives in the test process, outside the sandbox, so it needs the socket's path
  // under the test root.
  DistributedNotificationCenter observer(loop,
                                         "unix:path=" + root_.at("/run/dbus/system_bus_socket"));
  std::vector<std::string> messages;
  ASSERT_TRUE(observer.addObserver(
      this,
      [&](const DistributedNotification& n) {
        if (n.userInfo && n.userInfo->find("Message"))
          messages.push_back(n.userInfo->find("Message")->string());
      },
      "ORVN Tolvern uninstall progress"));

  RunResult result = asUser({kProbe, "hand-form", kRight, kTool, "-p", kList, "-s", kScript});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_FALSE(installed());
  EXPECT_EQ(root_.readFile("/Library/LaunchDaemons/other.plist"), "other");
  EXPECT_EQ(root_.readFile("/var/record/script"), "0\n");  // the script ran as root

  // Messages are collected only while the loop turns, after the tool has exited. At most 100 turns
  // are made, ending early on the final message.
  for (int i = 0; i < 100 && (messages.empty() || messages.back() != "Tolvern has been removed");
       ++i)
    loop.runOnce(0.05);
  // Stops here when nothing arrived, because back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Tolvern has been removed");
  observer.removeObserver(this);
}

TEST_F(UninstallToolPolkitTest, AForgedFormGetsNothingDone) {
  // The tool is started directly, without the probe, and reads 32 invented bytes as its form.
  RunResult result = asUser({kTool, "-p", kList, "-s", kScript}, std::string(32, '\x42'));
  EXPECT_EQ(result.exitStatus(), 2) << result.err;
  EXPECT_TRUE(root_.exists("/Library/PreferencePanes/Tolvern.prefPane/Contents/Info.plist"));
  EXPECT_TRUE(root_.exists("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist"));
  // A script that ran would have left at least a digit and a newline.
  EXPECT_EQ(root_.readFile("/var/record/script"), "");
}

}  // namespace
}  // namespace tolvern
