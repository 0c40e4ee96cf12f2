// -r and -w of the real TolvernTool against the front-end library serving as
// the pane, on a private bus that applies the product's bus policy, in a
// temporary root; and the restart step of -w in-process, with the service
// faked.
#include "admin/pane_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "admin/daemon_service.h"
#include "frontend/frontend.h"
#include "frontend/pane_test_fixture.h"
#include "jobs/job_controller.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/process_context.h"
#include "platform/token_store.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using frontend::testing::PaneThread;
using frontend::testing::ScriptedPane;
using testing::RunOptions;
using testing::RunResult;

const std::vector<std::string> kAskedByW = {"jobHistoryDictArray", "historyExpireEnabled",
                                            "historyExpireTime", "jobListVersion",
                                            "jobDictArray"};

std::string policyDirIn(const testing::TempRoot& root) {
  root.makeDirs("/bus-policy");
  std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                             root.at("/bus-policy/com.orvane.Tolvern.conf"));
  return root.at("/bus-policy");
}

class PaneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!bus_.running()) GTEST_SKIP() << "no dbus-daemon";
    bus_.exportAsSystemBus();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue(kScheduledJobsKey, Value(Array{Dictionary{{"name", "Stored"},
                                                             {"pathToScript", "/bin/true"}}}));
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    prefs.setValue(kHistoryExpireTimeKey, Value(90));
    prefs.setValue(kHistoryAutoExpireEnableKey, Value(true));
    ASSERT_TRUE(prefs.synchronize());
    // A first root run brings the list into its stored form, so the runs of
    // the test change the file only by what they store.
    tool({});
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  RunResult tool(std::vector<std::string> args, std::string input = "",
                 std::optional<uid_t> uid = {}) {
    RunOptions o;
    o.argv = {testing::builtProgram("TolvernTool")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdinData = std::move(input);
    if (uid) {
      o.uid = *uid;
      o.gid = testing::testUser()->gid;
    }
    return testing::runProcess(o);
  }

  std::string authorization() {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size()) : "";
  }

  std::string storeBytes() const { return root_.readFile(storePath()); }
  std::string storePath() const {
    return Preferences::domainFilePath().substr(root_.path().size());
  }
  std::optional<Value> stored(const char* key) {
    return Preferences(Preferences::domainFilePath()).copyValue(key);
  }

  testing::TempRoot root_;
  testing::PrivateBus bus_{root_.path(), {policyDirIn(root_)}, false};
};

TEST_F(PaneLinkTest, SendsTheStoredJobListToTheNameGivenWithN) {
  ScriptedPane pane;
  PaneThread serving(pane, "my%dpane");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "my%dpane", "-r"});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(pane.asked(), std::vector<std::string>{"readJobsFromDictArray"});
  EXPECT_EQ(pane.receivedJobs(), stored(kScheduledJobsKey));
}

TEST_F(PaneLinkTest, WithoutAFrontEndBothCommandsFailAndChangeNothing) {
  const std::string before = storeBytes();
  RunResult r = tool({"-N", "nobody", "-r"});
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_NE(r.err.find("No front-end serves the link name \"nobody\""), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(tool({"-N", "nobody", "-w"}, authorization()).exitStatus(), 1);
  EXPECT_EQ(storeBytes(), before);
}

// Each row leaves some answers none (or makes the front-end go away at one
// message) and says what -w gives and which keys keep their stored value.
TEST_F(PaneLinkTest, StoresWhatTheFrontEndAnswersAndKeepsWhatItLeavesOpen) {
  const Array jobs{Dictionary{{"name", "From the front-end"}, {"pathToScript", "/bin/date"}}};
  const Array history{Dictionary{{"Date", Date{1000}}, {"Message", "earlier"}}};
  struct Row {
    const char* what;
    std::vector<std::string> none;
    std::optional<std::string> vanishAt;
    int status;
  } rows[] = {
      {"every answer", {}, {}, 0},
      {"no expire time", {"historyExpireTime"}, {}, 0},
      {"no history, switch or version",
       {"jobHistoryDictArray", "historyExpireEnabled", "jobListVersion"}, {}, 0},
      {"no job list", {"jobDictArray"}, {}, 1},
      {"gone at the expire time", {}, "historyExpireTime", 1},
      {"gone at the job list", {}, "jobDictArray", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();  // a fresh store each time
    const std::string before = storeBytes();
    std::map<const char*, std::optional<Value>> kept = {
        {kJobHistoryKey, stored(kJobHistoryKey)},
        {kHistoryAutoExpireEnableKey, stored(kHistoryAutoExpireEnableKey)},
        {kHistoryExpireTimeKey, stored(kHistoryExpireTimeKey)},
        {kDefaultJobListVersionKey, stored(kDefaultJobListVersionKey)}};
    ScriptedPane pane;
    pane.answers = {{"jobHistoryDictArray", Value(history)},
                    {"historyExpireEnabled", Value(false)},
                    {"historyExpireTime", Value(7)},
                    {"jobListVersion", Value(300)},
                    {"jobDictArray", Value(jobs)}};
    for (const std::string& member : row.none) pane.answers[member].reset();
    pane.vanishAt = row.vanishAt;
    PaneThread serving(pane, "Tolvern-w", std::nullopt,
                       [&](frontend::PaneServer* server) { pane.server = server; });
    ASSERT_TRUE(serving.serving()) << serving.error();

    RunResult r = tool({"-N", "Tolvern-w", "-w"}, authorization());
    EXPECT_EQ(r.exitStatus(), row.status) << r.err;
    if (row.status != 0) {
      EXPECT_EQ(storeBytes(), before);
      continue;
    }
    EXPECT_EQ(pane.asked(), kAskedByW);
    EXPECT_EQ(stored(kScheduledJobsKey), Value(jobs));
    auto expect = [&](const char* member, const char* key, const Value& answered) {
      bool none = std::find(row.none.begin(), row.none.end(), member) != row.none.end();
      EXPECT_EQ(stored(key), none ? kept[key] : std::optional<Value>(answered)) << key;
    };
    expect("jobHistoryDictArray", kJobHistoryKey, Value(history));
    expect("historyExpireEnabled", kHistoryAutoExpireEnableKey, Value(false));
    expect("historyExpireTime", kHistoryExpireTimeKey, Value(7));
    expect("jobListVersion", kDefaultJobListVersionKey, Value(300));
  }
}

// A front-end run by another user than the one who started the tool is
// refused before it is asked anything.
TEST_F(PaneLinkTest, AnotherUsersFrontEndIsRefused) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  std::string probe = testing::builtProgram("pane_serve_probe");
  std::string jobs = writeXmlPropertyList(Value(Array{Dictionary{{"name", "planted"},
                                                                 {"pathToScript", "/bin/sh"}}}));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(70);
    execl(probe.c_str(), probe.c_str(), "Tolvern-theirs", jobs.c_str(), static_cast<char*>(nullptr));
    _exit(71);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char ready[6] = {};
  ASSERT_EQ(read(fromChild[0], ready, 5), 5);
  EXPECT_STREQ(ready, "ready");

  const std::string before = storeBytes();
  RunResult w = tool({"-N", "Tolvern-theirs", "-w"}, authorization());
  RunResult r = tool({"-N", "Tolvern-theirs", "-r"});
  close(toChild[1]);
  close(fromChild[0]);
  waitpid(pid, nullptr, 0);

  EXPECT_EQ(w.exitStatus(), 1);
  EXPECT_NE(w.err.find("Refusing the front-end \"Tolvern-theirs\": it runs as user " +
                       std::to_string(user->uid)),
            std::string::npos)
      << w.err;
  EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1) << w.err;  // one log line
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(storeBytes(), before);
}

// Run by an ordinary user (the tool not set-user-ID), -r reads the store
// itself; with no job list stored it fails before sending anything.
TEST_F(PaneLinkTest, NothingIsSentWhenNoJobListWasEverStored) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  std::filesystem::remove(Preferences::domainFilePath());
  ScriptedPane pane;
  PaneThread serving(pane, "Tolvern-empty");
  ASSERT_TRUE(serving.serving()) << serving.error();
  RunResult r = tool({"-N", "Tolvern-empty", "-r"}, "", user->uid);
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_NE(r.err.find("No job list is stored"), std::string::npos) << r.err;
  EXPECT_TRUE(pane.asked().empty());
}

// The library's own round trip: load the stored jobs, change them, store.
TEST_F(PaneLinkTest, TheFrontEndLibraryLoadsAndStoresThroughTheTool) {
  frontend::Frontend frontend({.toolPath = testing::builtProgram("TolvernTool"),
                               .linkName = std::string("Tolvern-library")});
  std::string error;
  ASSERT_TRUE(frontend.loadJobs(&error)) << error;
  ASSERT_EQ(frontend.configuration().jobs->size(), 1u);
  frontend.configuration().jobs->push_back(Value(Dictionary{{"name", "Added"}}));
  ASSERT_TRUE(frontend.storeConfiguration(&error)) << error;
  std::optional<Value> jobs = stored(kScheduledJobsKey);
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(jobs->array().size(), 2u);
  // Nothing else was answered, so nothing else changed.
  EXPECT_EQ(stored(kHistoryExpireTimeKey), Value(90));
}

// After -w stored the configuration the daemon is asked to take it in
// place, whether or not it runs (the request finds out), and the service
// is never switched.
class FakeDaemonService : public DaemonService {
 public:
  DaemonRequestResult answer = DaemonRequestResult::NotRunning;
  std::vector<bool> switched;
  int reloads = 0;
  std::string launchdPlistPath() override { return "/nowhere"; }
  bool daemonIsRunning() override { return answer != DaemonRequestResult::NotRunning; }
  int32_t pidFilePID() override { return -1; }
  bool setTolvernState(bool on) override {
    switched.push_back(on);
    return true;
  }
  DaemonRequestResult reloadJobList(std::string* error) override {
    ++reloads;
    if (answer == DaemonRequestResult::Failed) *error = "no answer";
    return answer;
  }
};

TEST_F(PaneLinkTest, AStoredConfigurationIsHandedToTheDaemonWithoutSwitchingTheService) {
  ScriptedPane pane;
  pane.answers["jobDictArray"] = Value(Array{});
  PaneThread serving(pane, "Tolvern-reload");
  ASSERT_TRUE(serving.serving()) << serving.error();
  processContext().connectionName = "Tolvern-reload";
  processContext().realUserIdAtStart = 0;
  FakeDaemonService service;
  setDaemonServiceForTesting(&service);
  for (DaemonRequestResult answer : {DaemonRequestResult::NotRunning, DaemonRequestResult::Done,
                                     DaemonRequestResult::Failed}) {
    service.answer = answer;
    service.reloads = 0;
    EXPECT_TRUE(saveConfigFromPane()) << "stored whatever the daemon answers";
    EXPECT_EQ(service.reloads, 1);
    EXPECT_TRUE(service.switched.empty());
  }
  setDaemonServiceForTesting(nullptr);
  processContext().connectionName.reset();
}

}  // namespace
}  // namespace tolvern
