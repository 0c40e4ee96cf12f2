// tolvernctl as an ordinary user would run it: in a sandbox whose / is a
// temporary root, with TolvernTool set-user-ID root, the authorize helper,
// a private system bus applying the product's policy and polkitd granting
// the test user (and nobody else) the administrator action.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "admin/install_tool.h"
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

// A tool that lost its set-user-ID bit: changes are refused with a pointer
// to repair, which the granted user runs (-R through the helper) and which
// makes the tool set-user-ID root again; someone else's repair never starts
// the tool.
TEST_F(TolvernctlPolkitTest, RepairRestoresTheSetUserIdToolForTheGrantedUserOnly) {
  const std::string tool = root_.at(kTool);
  auto toolMode = [&] {
    struct stat st {};
    stat(tool.c_str(), &st);
    return st.st_mode & 07777;
  };
  ASSERT_EQ(ctlAs(*user_, {"list"}).exitStatus(), 0);  // the built-in jobs are stored
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);

  RunResult refusedOther = ctlAs(*other_, {"repair"});
  EXPECT_EQ(refusedOther.exitStatus(), 1);
  EXPECT_NE(refusedOther.err.find("authorization was refused"), std::string::npos) << refusedOther.err;
  EXPECT_EQ(toolMode(), 0755u);

  RunResult add = ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true"});
  EXPECT_EQ(add.exitStatus(), 1);
  EXPECT_NE(add.err.find("is not set-user-ID root; try: tolvernctl repair"),
            std::string::npos)
      << add.err;

  RunResult repair = ctlAs(*user_, {"repair"});
  ASSERT_EQ(repair.exitStatus(), 0) << repair.err;
  EXPECT_EQ(repair.out, "The installation is repaired.\n");
  struct stat st {};
  ASSERT_EQ(stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04711u);
  EXPECT_EQ(std::filesystem::read_symlink(root_.at(kToolLinkPath)).string(), kTool);
  EXPECT_EQ(ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true"}).exitStatus(), 0);
}

}  // namespace
}  // namespace tolvern
