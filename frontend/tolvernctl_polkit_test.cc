// tolvernctl as an ordinary user would run it: in a sandbox whose / is a
// temporary root, with TolvernTool set-user-ID root, the authorize helper,
// a private system bus applying the product's policy and polkitd granting
// the test user (and nobody else) the administrator action.
#include <gtest/gtest.h>

#include "jobs/job_controller.h"
#include "platform/preferences.h"
#include "testsupport/polkit_fixture.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PolkitFixture;
using testing::RunResult;

constexpr char kTool[] = "/opt/tolvern/TolvernTool";
constexpr char kCtl[] = "/opt/tolvern/tolvernctl";

class TolvernctlPolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PolkitFixture::available()) GTEST_SKIP() << "needs root, unshare and polkitd";
    user_ = testing::testUser();
    other_ = testing::secondTestUser();
    if (!user_ || !other_) GTEST_SKIP() << "test accounts missing (scripts/setup.sh)";
    std::string packaging = std::string(TOLVERN_SOURCE_DIR) + "/packaging/";
    polkit_ = std::make_unique<PolkitFixture>(
        root_, packaging + "com.orvane.tolvern.policy",
        PolkitFixture::grantOnlyTo("com.orvane.tolvern.admin", user_->name),
        std::vector<std::string>{packaging + "com.orvane.Tolvern.conf"});
    if (!polkit_->running()) GTEST_SKIP() << "polkitd did not start on the private bus";
    polkit_->installProgram(testing::builtProgram("authorize"), "/usr/libexec/tolvern/authorize",
                            04755);
    polkit_->installProgram(testing::builtProgram("TolvernTool"), kTool, 04755);
    polkit_->installProgram(testing::builtProgram("tolvernctl"), kCtl, 0755);
    root_.writeFile("/Library/PreferencePanes/Tolvern.prefPane/Contents/Resources/"
                    "com.orvane.tolvern.launchd.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>ProgramArguments</key><array><string>/x</string></array>"
                    "</dict></plist>\n");
  }

  RunResult ctlAs(const testing::TestUser& who, std::vector<std::string> args) {
    testing::RunOptions o;
    o.argv = {kCtl, "--no-ask"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("TOLVERN_TOOL=") + kTool};
    o.uid = who.uid;
    o.gid = who.gid;
    return polkit_->runInside(o);
  }

  std::optional<Value> storedJobs() {
    return Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey);
  }

  testing::TempRoot root_;
  std::optional<testing::TestUser> user_, other_;
  std::unique_ptr<PolkitFixture> polkit_;
};

TEST_F(TolvernctlPolkitTest, AGrantedUserChangesJobsAndAnotherUserCannot) {
  RunResult list = ctlAs(*user_, {"list"});
  ASSERT_EQ(list.exitStatus(), 0) << list.err;
  EXPECT_NE(list.out.find("Daily Unix Maintenance"), std::string::npos) << list.out;

  RunResult add = ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true"});
  ASSERT_EQ(add.exitStatus(), 0) << add.err;
  std::optional<Value> jobs = storedJobs();
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(jobs->array().back().dictionary().find("name")->string(), "Mine");

  // Someone polkit does not grant reads the list but changes nothing.
  const std::string before = root_.readFile(Preferences::domainFilePath().substr(root_.path().size()));
  EXPECT_EQ(ctlAs(*other_, {"list"}).exitStatus(), 0);
  RunResult refused = ctlAs(*other_, {"remove", "Mine"});
  EXPECT_EQ(refused.exitStatus(), 1);
  EXPECT_NE(refused.err.find("nothing was stored: the administrator authorization was refused"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(root_.readFile(Preferences::domainFilePath().substr(root_.path().size())), before);
}

}  // namespace
}  // namespace tolvern
