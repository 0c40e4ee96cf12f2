// Runs the real TolvernTool in a temporary root and checks the exit statuses
// of the dispatch: as root, as an ordinary user with the tool not
// set-user-ID (it cannot become root), and as an ordinary user through a
// set-user-ID root copy (in a sandbox whose / is the temporary root).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/handed_job.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/token_store.h"
#include "platform/value.h"
#include "testsupport/run_process.h"
#include "testsupport/sandbox.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::RunOptions;
using testing::RunResult;

struct Row {
  std::vector<std::string> args;
  std::string stdinData;
  int status;
  std::string stderrHas = {};
};

std::string describe(const Row& row) {
  std::string s;
  for (const auto& a : row.args) s += a + " ";
  return s + "(stdin " + std::to_string(row.stdinData.size()) + " bytes)";
}

const std::string kShortForm(31, 'a');

class ToolDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    // An empty job list of this release: no built-in job is merged, so the
    // rows that run jobs run none.
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue("Scheduled Jobs", Value(Array{}));
    prefs.setValue("Default job list version", Value(211));
    ASSERT_TRUE(prefs.synchronize());
  }

  std::vector<std::string> env() const {
    // A bus address that leads nowhere: no row may reach the machine's bus.
    return {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_.at("/no-bus")};
  }

  RunResult runDirect(const Row& row, std::optional<uid_t> uid = {}) {
    RunOptions o{.argv = {testing::builtProgram("TolvernTool")}, .env = env(),
                 .stdinData = row.stdinData};
    o.argv.insert(o.argv.end(), row.args.begin(), row.args.end());
    if (uid) {
      o.uid = *uid;
      o.gid = testing::testUser()->gid;
    }
    return testing::runProcess(o);
  }

  void checkRows(const std::vector<Row>& rows,
                 const std::function<RunResult(const Row&)>& run) {
    for (const Row& row : rows) {
      SCOPED_TRACE(describe(row));
      RunResult r = run(row);
      EXPECT_EQ(r.exitStatus(), row.status) << r.err;
      if (!row.stderrHas.empty()) {
        EXPECT_NE(r.err.find(row.stderrHas), std::string::npos) << r.err;
      }
    }
  }

  testing::TempRoot root_;
};

// Rows that hold for every caller and need no authorization to be granted.
const std::vector<Row> kCommonRows = {
    {{"-c", "-X"}, "", 1, "Checking job dates only"},
    {{"-s", "-c"}, "", 1},
    {{"-s", "-R"}, "", 1},
    {{"-x"}, kShortForm, 2},
    {{"-d", "1", "-c"}, "", 2},
    {{"-w"}, "", 2},
    {{"-S"}, kShortForm, 2},
    {{}, "", 1},  // no option and the parent is not the service manager
};

TEST_F(ToolDispatchTest, AsRoot) {
  std::vector<Row> rows = kCommonRows;
  rows.insert(rows.end(), {
      {{"-q"}, "", 1, "invalid option"},  // installTool, then the default command
      {{"-j"}, "", 1, "requires an argument"},
      {{"-X"}, "", 0},
      {{"-q", "-r"}, "", 1, "Cannot reach the front-end"},
      {{"-c"}, "", 0, "Checking job dates only"},
      {{"-j", "not-stored"}, "", 127},  // -j never asks for authorization; not found
  });
  checkRows(rows, [&](const Row& row) { return runDirect(row); });
}

TEST_F(ToolDispatchTest, AsUserThatCannotBecomeRoot) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  std::vector<Row> rows = kCommonRows;
  rows.insert(rows.end(), {
      {{"-X"}, "", 4},
      {{"-q"}, "", 4},
      {{"-q", "-r"}, "", 4},  // the unknown option's level stays
      {{"-r"}, "", 1, "Cannot reach the front-end"},
      {{"-c"}, "", 0, "Tolvern version: 2.1.1"},
      {{"-j", "any"}, "", 1},  // a caller that is not root
  });
  checkRows(rows, [&](const Row& row) { return runDirect(row, user->uid); });
}

TEST_F(ToolDispatchTest, AsUserThroughSetuidTool) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user || !testing::Sandbox::available()) GTEST_SKIP() << "no test user or sandbox";
  testing::Sandbox sandbox(root_);
  std::string tool = sandbox.installProgram(testing::builtProgram("TolvernTool"), "TolvernTool", 04755);
  std::vector<Row> rows = kCommonRows;
  rows.insert(rows.end(), {
      {{"-X"}, "", 0},
      {{"-q"}, "", 1},
      {{"-q", "-r"}, "", 1, "Cannot reach the front-end"},
      {{"-j", "any"}, "", 1},  // the real user at start was not root
  });
  checkRows(rows, [&](const Row& row) {
    RunOptions o{.argv = {tool}, .stdinData = row.stdinData, .uid = user->uid, .gid = user->gid};
    o.argv.insert(o.argv.end(), row.args.begin(), row.args.end());
    return sandbox.run(o);
  });
}

// Rows with an authorization minted in the root's token store: the form is
// accepted for the user it was granted to and refused for anyone else.
std::string mintForm(uid_t uid) {
  TokenStore store(TokenStore::defaultDirectory());
  std::string error;
  std::optional<AuthToken> token = store.mint(freshRecord(uid, getpid()), &error);
  EXPECT_TRUE(token) << error;
  return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size()) : "";
}

TEST_F(ToolDispatchTest, AuthorizedAsRoot) {
  std::string own = mintForm(0);
  std::vector<Row> rows = {
      // The build tree's tool lies outside the test root: -S installs nothing.
      {{"-S"}, own, 1},
      {{"-w"}, own, 1, "Cannot reach the front-end"},
      {{"-d", "1", "-c"}, own, 0, "Tolvern version: 2.1.1"},
      {{"-S"}, std::string(32, 'f'), 2},  // forged
  };
  if (std::optional<testing::TestUser> user = testing::testUser())
    rows.push_back({{"-S"}, mintForm(user->uid), 2});  // granted to another user
  checkRows(rows, [&](const Row& row) { return runDirect(row); });
}

TEST_F(ToolDispatchTest, AuthorizedUserThroughSetuidTool) {
  std::optional<testing::TestUser> user = testing::testUser();
  std::optional<testing::TestUser> other = testing::secondTestUser();
  if (!user || !other || !testing::Sandbox::available()) GTEST_SKIP() << "no test users or sandbox";
  testing::Sandbox sandbox(root_);
  std::string tool = sandbox.installProgram(testing::builtProgram("TolvernTool"), "TolvernTool", 04755);
  // -d runs the service switch's launchctl: one that accepts every change.
  root_.writeFile("/usr/libexec/tolvern/launchctl", "#!/bin/sh\nexit 0\n", 0755);
  // -S installs the job description from the front-end bundle's template.
  root_.writeFile("/Library/PreferencePanes/Tolvern.prefPane/Contents/Resources/"
                  "com.orvane.tolvern.launchd.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>ProgramArguments</key><array><string>/usr/sbin/TolvernTool</string></array>"
                  "</dict></plist>\n");
  std::string own = mintForm(user->uid);
  std::vector<Row> rows = {
      {{"-w"}, own, 1, "Cannot reach the front-end"},
      {{"-d", "0"}, own, 0},
      {{"-S"}, own, 0},
      {{"-S"}, mintForm(other->uid), 2},
      {{"-S"}, mintForm(0), 2},
  };
  checkRows(rows, [&](const Row& row) {
    RunOptions o{.argv = {tool}, .stdinData = row.stdinData, .uid = user->uid, .gid = user->gid};
    o.argv.insert(o.argv.end(), row.args.begin(), row.args.end());
    return sandbox.run(o);
  });
  // Installed: set-user-ID root 04711, the link and the description pointing at it.
  struct stat st;
  ASSERT_EQ(stat(root_.at(tool).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04711u);
  EXPECT_EQ(std::filesystem::read_symlink(root_.at("/Library/Application Support/TolvernTool")),
            tool);
  EXPECT_NE(root_.readFile("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist").find(tool),
            std::string::npos);
}

// A tool that is not set-user-ID, run by the user an authorization was
// granted to: the form is checked through the set-user-ID helper, and the
// level-0 commands are skipped (status 0), or refused with -s (status 3,
// the privileged reference arriving on fd 3).
TEST_F(ToolDispatchTest, AuthorizedUserWithToolThatCannotBecomeRoot) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user || !testing::Sandbox::available()) GTEST_SKIP() << "no test user or sandbox";
  root_.makeDirs("/usr/libexec/tolvern");
  testing::Sandbox sandbox(root_);
  std::string tool = sandbox.installProgram(testing::builtProgram("TolvernTool"), "TolvernTool", 0755);
  std::string helper = root_.at("/usr/libexec/tolvern/authorize");
  std::filesystem::copy_file(testing::builtProgram("authorize"), helper);
  chmod(helper.c_str(), 04755);
  std::string own = mintForm(user->uid);
  root_.writeFile("/reference", mintForm(user->uid), 0644);
  // The reference waits in a pipe on fd 3, as the helper leaves it.
  const std::string withReference =
      "open(my $f, '<', '/reference') or die; local $/; my $t = <$f>;"
      "pipe(my $r, my $w) or die; syswrite($w, $t); close $w;"
      "require POSIX; POSIX::dup2(fileno($r), 3) or die; exec @ARGV or die";
  struct Case {
    std::vector<std::string> args;
    bool onFd3;
    int status;
  } cases[] = {
      {{"-w"}, false, 0},  {{"-x"}, false, 0}, {{"-d", "1"}, false, 4},
      {{"-s", "-w"}, true, 3}, {{"-s", "-x"}, true, 3}, {{"-s", "-S"}, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunOptions o{.stdinData = c.onFd3 ? "" : own, .uid = user->uid, .gid = user->gid};
    if (c.onFd3) o.argv = {"/usr/bin/perl", "-e", withReference};
    o.argv.push_back(tool);
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    RunResult r = sandbox.run(o);
    EXPECT_EQ(r.exitStatus(), c.status) << r.err;
  }

  // -R repairs it: the helper runs it as root with -s -S, which makes it
  // set-user-ID root again.
  root_.writeFile("/Library/PreferencePanes/Tolvern.prefPane/Contents/Resources/"
                  "com.orvane.tolvern.launchd.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>ProgramArguments</key><array><string>/usr/sbin/TolvernTool</string></array>"
                  "</dict></plist>\n");
  RunResult r = sandbox.run({.argv = {tool, "-R"}, .stdinData = mintForm(user->uid),
                             .uid = user->uid, .gid = user->gid});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(root_.at(tool).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04711u);
}

// -j: the job is looked up in the stored list and its program replaces the
// process with a clean signal state.
class ExecJobScriptTest : public ToolDispatchTest {
 protected:
  void storeJobs(const Array& jobs) {
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue("Scheduled Jobs", Value(jobs));
    ASSERT_TRUE(prefs.synchronize());
  }

  static Value job(const std::string& id, const std::string& path, Array arguments) {
    return Dictionary{{"id", id}, {"pathToScript", path}, {"arguments", std::move(arguments)}};
  }
};

TEST_F(ExecJobScriptTest, RunsStoredProgramWithArgumentsIntact) {
  storeJobs({job("other", "/bin/false", {}),
             job("echo", "/usr/bin/printf", {"[%s]", "/path with space/script", "-r"})});
  RunResult r = runDirect({{"-j", "echo"}, "", 0});
  EXPECT_EQ(r.exitStatus(), 0);
  EXPECT_EQ(r.out, "[/path with space/script][-r]");

  EXPECT_EQ(runDirect({{"-j", "other"}, "", 0}).exitStatus(), 1);  // the program's own status
}

TEST_F(ExecJobScriptTest, NothingRunsForUnknownIdMissingProgramOrOrdinaryUser) {
  storeJobs({job("missing", root_.at("/no/such/program"), {}),
             job("echo", "/usr/bin/printf", {"ran"})});
  // The statuses of a job whose program never ran (jobs/job_start_status.h).
  EXPECT_EQ(runDirect({{"-j", "unknown"}, "", 0}).exitStatus(), 127);
  EXPECT_EQ(runDirect({{"-j", "echo\n"}, "", 0}).out, "");  // ids compare exactly
  EXPECT_EQ(runDirect({{"-j", "missing"}, "", 0}).exitStatus(), 127);
  if (std::optional<testing::TestUser> user = testing::testUser()) {
    RunResult r = runDirect({{"-j", "echo"}, "", 0}, user->uid);
    EXPECT_EQ(r.exitStatus(), 1);
    EXPECT_EQ(r.out, "");
  }
}

// -j, where the exec happens, runs no program another user could have put
// in place, even when whoever started it did not look.
TEST_F(ExecJobScriptTest, RunsNoProgramAnotherUserCouldReplace) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  root_.writeFile("/home/u/prog", "#!/bin/sh\necho ran\n", 0755);
  ASSERT_EQ(chown(root_.at("/home/u").c_str(), user->uid, user->gid), 0);
  storeJobs({job("theirs", root_.at("/home/u/prog"), {})});
  RunResult r = runDirect({{"-j", "theirs"}, "", 0});
  EXPECT_EQ(r.exitStatus(), 126);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Job theirs not started: its program " + root_.at("/home/u/prog") +
                       " is not root's alone to change: " + root_.at("/home/u") +
                       " is owned by user"),
            std::string::npos)
      << r.err;
}

// -j of a job its runner handed over runs what it was handed, reading no
// store at all (one that does not even parse stays where it is); handed
// anything it may not take (another job's), it says so and reads the store.
TEST_F(ExecJobScriptTest, RunsTheJobItsRunnerHandedOverWithoutReadingTheStore) {
  storeJobs({job("echo", "/usr/bin/printf", {"stored"})});
  const std::string store = Preferences::domainFilePath().substr(root_.path().size());
  auto runHanded = [&](const HandedJob& handed) {
    std::string error;
    UniqueFd fd = handJobOver(handed, &error);
    EXPECT_TRUE(fd) << error;
    RunOptions o{.argv = {testing::builtProgram("TolvernTool"), "-j", "echo"}, .env = env()};
    o.env->push_back(std::string(kHandedJobVariable) + "=" + std::to_string(fd.get()));
    o.keepFds = {fd.get()};
    return testing::runProcess(o);
  };
  RunResult r = runHanded({"echo", "/usr/bin/printf", {"[%s]", "handed over", ""}});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(r.out, "[handed over][]");

  r = runHanded({"another", "/usr/bin/printf", {"another's"}});
  EXPECT_EQ(r.out, "stored");
  EXPECT_NE(r.err.find("Not taking the job handed over (it is another job's); reading the store"),
            std::string::npos)
      << r.err;

  root_.writeFile(store, "not a property list");
  r = runHanded({"echo", "/usr/bin/printf", {"no store read"}});
  EXPECT_EQ(r.out, "no store read") << r.err;
  EXPECT_EQ(root_.readFile(store), "not a property list");
}

// -j only reads the store (the root process that starts it has brought the
// list up to date): a list in an old form stays as it is. What it does not
// need is still read strictly: a store that does not parse runs nothing and
// is moved aside, as by any other reader.
TEST_F(ExecJobScriptTest, ReadsTheStoreWithoutRestoringItAndAsStrictly) {
  storeJobs({job("echo", "/usr/bin/printf", {"ran"})});
  const std::string path = Preferences::domainFilePath();
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  RunResult r = runDirect({{"-j", "echo"}, "", 0});
  EXPECT_EQ(r.out, "ran") << r.err;
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the store was not written";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  Preferences prefs(path);
  prefs.setValue("Job History", Value(Array{Dictionary{{"Date", Value(Date{0})}}}));
  ASSERT_TRUE(prefs.synchronize());
  std::string text = root_.readFile(path.substr(root_.path().size()));
  size_t date = text.find("<date>");
  ASSERT_NE(date, std::string::npos);
  text.replace(date, 6, "<date>x");
  root_.writeFile(path.substr(root_.path().size()), text);
  r = runDirect({{"-j", "echo"}, "", 0});
  EXPECT_EQ(r.exitStatus(), 127) << "its job is not found";
  EXPECT_EQ(r.out, "") << "nothing runs from a store that does not parse";
  EXPECT_NE(r.err.find("does not parse"), std::string::npos) << r.err;
  EXPECT_FALSE(root_.exists(path.substr(root_.path().size()))) << "moved aside";
}

// The program sees every signal at its default action and none blocked, even
// when the starting process ignored SIGCHLD and SIGPIPE and blocked SIGTERM.
TEST_F(ExecJobScriptTest, ProgramStartsWithCleanSignalState) {
  storeJobs({job("status", "/bin/cat", {"/proc/self/status"})});
  RunOptions o{.argv = {"/usr/bin/perl", "-e",
                        "use POSIX; $SIG{CHLD}='IGNORE'; $SIG{PIPE}='IGNORE';"
                        "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); exec @ARGV or die",
                        testing::builtProgram("TolvernTool"), "-j", "status"},
               .env = env()};
  RunResult r = testing::runProcess(o);
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvern
