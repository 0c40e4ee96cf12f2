// Runs the real TolvernTool in a temporary root against stores that are
// refused, unreadable, written concurrently or hold what the job record
// cannot interpret, and checks that nothing stored is lost and that no run
// is recorded that did not happen.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jobs/job_run_test_fixture.h"
#include "platform/plist_xml.h"
#include "platform/token_store.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobRunFixture;
using testing::RunOptions;
using testing::RunResult;

/// What a file looked like, to show it was left untouched.
struct FileState {
  ino_t inode = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const FileState&) const = default;
};

class RunRecordsE2E : public JobRunFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    root_.makeDirs("/run/tolvern-test");
    root_.writeFile("/run/tolvern-test/idle-ms", "1000000000\n");
  }

  std::vector<std::string> toolEnvironment() const {
    return {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_.at("/no-bus")};
  }

  /// Runs the tool, through `wrapper` (a program and its arguments that end
  /// by running the tool) when one is given.
  RunResult runTool(std::vector<std::string> args, std::string input = "",
                    std::vector<std::string> wrapper = {}) const {
    RunOptions o{.argv = wrapper, .env = toolEnvironment(), .stdinData = std::move(input),
                 .uid = std::nullopt, .gid = std::nullopt, .timeoutSeconds = 60};
    o.argv.push_back(testing::builtProgram("TolvernTool"));
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return testing::runProcess(o);
  }

  std::string authorizationForm() const {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size())
                 : std::string();
  }

  std::string storePath() const { return Preferences::domainFilePath(); }

  FileState storeState() const {
    FileState state;
    struct stat st;
    if (lstat(storePath().c_str(), &st) != 0) return state;
    state.inode = st.st_ino;
    state.mode = st.st_mode;
    state.content = root_.readFile(storePath().substr(root_.path().size()));
    return state;
  }

  /// Lines of `text` that contain `part`.
  static std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(part) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
};

// A store that exists but is refused is never taken for an empty one: the
// commands that need it fail with one line naming the file and why, start
// nothing and write nothing.
TEST_F(RunRecordsE2E, ARefusedStoreFailsTheCommandsThatNeedItAndStaysAsItIs) {
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  root_.writeFile("/var/log/due.log", "old output\n");
  ASSERT_EQ(chmod(storePath().c_str(), 0664), 0);
  const FileState before = storeState();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool authorized;
  } cases[] = {{"-X", {"-X"}, false}, {"-x", {"-x"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = runTool(c.args, c.authorized ? authorizationForm() + "due" : "");
    EXPECT_EQ(result.exitStatus(), 1) << result.err;
    std::vector<std::string> lines = linesWith(result.err, storePath());
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_THAT(lines[0], HasSubstr("writable by group or others"));
    EXPECT_THAT(linesWith(result.err, "Starting job"), IsEmpty()) << result.err;
    EXPECT_FALSE(root_.exists("/jobs/ran"));
    EXPECT_EQ(root_.readFile("/var/log/due.log"), "old output\n");
    EXPECT_EQ(storeState(), before);
    EXPECT_FALSE(root_.exists("/var/run/tolverntool")) << "the run lock is given back";
  }
}

// Memory running out while the store is read says nothing about the file:
// the command fails and the file stays where it is.
TEST_F(RunRecordsE2E, RunningOutOfMemoryFailsTheCommandAndMovesNothingAside) {
  Array history;
  for (int i = 0; i < 60000; ++i)
    history.push_back(Value(Dictionary{{"Date", Value(Date{1.0 * i})}, {"Message", std::string(100, 'm')}}));
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  Preferences& prefs = Preferences::shared();
  prefs.setValue("Job History", Value(std::move(history)));
  ASSERT_TRUE(prefs.synchronize());
  const FileState before = storeState();

  // Enough to start the tool, too little to read an 8 MB store.
  RunResult result = runTool({"-X"}, "", {"/usr/bin/prlimit", "--as=" + std::to_string(48 << 20)});
  EXPECT_NE(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("out of memory"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("moved it aside")));
  EXPECT_FALSE(root_.exists("/jobs/ran"));
  EXPECT_EQ(storeState(), before);
}

}  // namespace
}  // namespace tolvern
