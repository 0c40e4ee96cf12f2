// tolvernctl as an ordinary user would run it: in a sandbox whose / is a
// temporary root, with TolvernTool set-user-ID root, the authorize helper,
// a private system bus applying the product's policy and polkitd granting
// the test user (and nobody else) the administrator action.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin/install_tool.h"
#include "jobs/job_controller.h"
#include "platform/preferences.h"
#include "testsupport/polkit_fixture.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/token_records.h"

namespace tolvern {
namespace {

using testing::PolkitFixture;
using testing::RunResult;

constexpr char kTool[] = "/opt/tolvern/TolvernTool";
constexpr char kCtl[] = "/opt/tolvern/tolvernctl";
constexpr char kSessionProbe[] = "/opt/tolvern/frontend_session_probe";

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
    root_.makeDirs("/var/log");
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

  RunResult add = ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true", "--log", "/var/log/mine.log"});
  ASSERT_EQ(add.exitStatus(), 0) << add.err;
  std::optional<Value> jobs = storedJobs();
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(jobs->array().back().dictionary().find("name")->string(), "Mine");

  // Someone polkit does not grant reads the list but changes nothing.
  const std::string before = root_.readFile(Preferences::domainFilePath().substr(root_.path().size()));
  EXPECT_EQ(ctlAs(*other_, {"list"}).exitStatus(), 0);
  RunResult refused = ctlAs(*other_, {"remove", "Mine"});
  EXPECT_EQ(refused.exitStatus(), 1);
  // One line of its own: the helper's log line stays off the terminal.
  EXPECT_EQ(refused.err,
            "tolvernctl: nothing was stored: the administrator authorization was refused: polkit "
            "does not let this user administer Tolvern, or the password was not accepted\n");
  EXPECT_EQ(root_.readFile(Preferences::domainFilePath().substr(root_.path().size())), before);
}

// polkit would ask for a password, and nothing can ask it: no terminal, or
// one outside a login session (polkit takes no text agent there, and the
// agent's D-Bus error stays off the terminal). Each command says so in one
// line with what to do instead, never that it was refused; run says it
// before anything about running; nothing is stored or run.
TEST_F(TolvernctlPolkitTest, WhenNobodyCanAskForThePasswordItSaysSoInOneLine) {
  polkit_.reset();
  polkit_ = std::make_unique<PolkitFixture>(
      root_, std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.tolvern.policy",
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id == \"com.orvane.tolvern.admin\") return polkit.Result.AUTH_ADMIN;\n"
      "});\n",
      std::vector<std::string>{std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf"});
  ASSERT_TRUE(polkit_->running());
  ASSERT_EQ(ctlAs(*user_, {"list"}).exitStatus(), 0);  // the built-in jobs are stored
  const std::string store = Preferences::domainFilePath().substr(root_.path().size());
  const std::string before = root_.readFile(store);
  auto asking = [&](const std::string& command, bool onTerminal) {
    testing::RunOptions o;
    o.argv = onTerminal ? std::vector<std::string>{"/usr/bin/script", "-qec", command, "/dev/null"}
                        : std::vector<std::string>{"/bin/sh", "-c", command};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("TOLVERN_TOOL=") + kTool,
                                     "TERM=dumb"};
    o.uid = user_->uid;
    o.gid = user_->gid;
    RunResult r = polkit_->runInside(o);
    for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
    return r;
  };
  const std::string add = std::string(kCtl) + " add --name Mine --program /bin/true --log /var/log/m.log";
  const std::string noTerminal =
      "no administrator password could be asked for: there is no terminal to ask on and no "
      "desktop agent of polkit's; run the command on the terminal of a login session, or as root "
      "(sudo)";
  const std::string outsideSession =
      "no administrator password could be asked for: polkit asks on a terminal only in a login "
      "session (a console, ssh or desktop login), and this one is not in one; run the command "
      "there, or as root (sudo)";

  RunResult piped = asking(add + " </dev/null", false);
  EXPECT_EQ(piped.exitStatus(), 1);
  EXPECT_EQ(piped.err, "tolvernctl: nothing was stored: " + noTerminal + "\n");
  EXPECT_EQ(piped.out, "");

  // On the terminal both streams show: one line, none of the agent's.
  RunResult terminal = asking(add + " 2>&1", true);
  EXPECT_EQ(terminal.out, "tolvernctl: nothing was stored: " + outsideSession + "\n") << terminal.err;

  RunResult run = asking(std::string(kCtl) + " run 'Daily Unix Maintenance' 2>&1", true);
  EXPECT_EQ(run.out, "tolvernctl: the job did not run: " + outsideSession + "\n");
  EXPECT_EQ(root_.readFile(store), before);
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

  RunResult add = ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true", "--log", "/var/log/mine.log"});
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
  EXPECT_EQ(ctlAs(*user_, {"add", "--name", "Mine", "--program", "/bin/true", "--log", "/var/log/mine.log"}).exitStatus(), 0);
}

// A front-end that lives longer than its authorization, as the settings
// window does: it uses the one it holds while that lasts, asks polkit again
// once it has expired, and a refusal of that new ask is told as a refusal.
// polkit's rule counts the asks in a folder of its own and refuses while a
// file "refuse" is there; the test makes the tokens' records expire.
TEST_F(TolvernctlPolkitTest, ALongLivedFrontEndAsksAgainOnceItsAuthorizationExpired) {
  char folder[] = "/tmp/tolvern-asks.XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  const std::string asks = folder;
  chmod(asks.c_str(), 0777);  // polkitd runs the rule's program as its own user
  polkit_.reset();
  polkit_ = std::make_unique<PolkitFixture>(
      root_, std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.tolvern.policy",
      "polkit.addRule(function(action, subject) {\n"
      "  if (action.id != \"com.orvane.tolvern.admin\") return polkit.Result.NOT_HANDLED;\n"
      "  if (subject.user != \"" + user_->name + "\") return polkit.Result.NO;\n"
      "  try {\n"
      "    polkit.spawn([\"/bin/sh\", \"-c\", "
      "\"echo asked >> $0/asks; test ! -e $0/refuse\", \"" + asks + "\"]);\n"
      "    return polkit.Result.YES;\n"
      "  } catch (error) { return polkit.Result.NO; }\n"
      "});\n",
      std::vector<std::string>{std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf"});
  ASSERT_TRUE(polkit_->running());
  polkit_->installProgram(testing::builtProgram("frontend_session_probe"), kSessionProbe, 0755);
  root_.makeDirs("/probe", 0777);
  chmod(root_.at("/probe").c_str(), 0777);
  auto askCount = [&] {
    std::stringstream text;
    text << std::ifstream(asks + "/asks").rdbuf();
    const std::string lines = text.str();
    return std::count(lines.begin(), lines.end(), '\n');
  };
  auto outcome = [&](int i) {
    const std::string done = "/probe/done-" + std::to_string(i);
    for (int wait = 0; wait < 1200 && !root_.exists(done); ++wait) usleep(50 * 1000);
    return root_.readFile(done);
  };
  auto go = [&](int i) { root_.writeFile("/probe/go-" + std::to_string(i), ""); };

  RunResult probe;
  std::thread frontEnd([&] {
    testing::RunOptions o;
    o.argv = {kSessionProbe, "/probe", "First", "Second", "Third", "Fourth"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("TOLVERN_TOOL=") + kTool};
    o.uid = user_->uid;
    o.gid = user_->gid;
    o.timeoutSeconds = 240;
    probe = polkit_->runInside(o);
  });
  EXPECT_EQ(outcome(0), "stored");
  EXPECT_EQ(askCount(), 1);
  go(1);
  EXPECT_EQ(outcome(1), "stored");
  EXPECT_EQ(askCount(), 1) << "the authorization held is used while it lasts";
  EXPECT_GT(testing::expireTokenRecords(root_.at("/run/tolvern/auth")), 0);
  go(2);
  EXPECT_EQ(outcome(2), "stored");
  EXPECT_EQ(askCount(), 2) << "asked again once it expired";
  std::ofstream(asks + "/refuse").close();
  testing::expireTokenRecords(root_.at("/run/tolvern/auth"));
  go(3);
  EXPECT_EQ(outcome(3),
            "failed: the administrator authorization was refused: polkit does not let this user "
            "administer Tolvern, or the password was not accepted");
  EXPECT_EQ(askCount(), 3);
  frontEnd.join();
  EXPECT_EQ(probe.exitStatus(), 0) << probe.err;
  std::optional<Value> jobs = storedJobs();
  ASSERT_TRUE(jobs && jobs->isArray());
  std::vector<std::string> names;
  for (const Value& job : jobs->array()) names.push_back(job.dictionary().find("name")->string());
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"First", "Second", "Third"}));
  std::filesystem::remove_all(asks);
}

}  // namespace
}  // namespace tolvern
