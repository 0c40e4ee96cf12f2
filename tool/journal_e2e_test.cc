// The real TolvernTool's log lines as the journal receives them: under
// systemd (JOURNAL_STREAM names its standard error) each line goes once to
// the journal's socket with its priority and fields, and nothing to standard
// error; otherwise the lines keep their old form on standard error. The
// journal is a stand-in socket at the root's /run/systemd/journal/socket:
// the test root's, or, in a sandbox whose / is the test root, the fixed path
// itself, which only root's runs use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/job_run_test_fixture.h"
#include "jobs/run_journal.h"
#include "platform/journal.h"
#include "platform/log.h"
#include "platform/token_store.h"
#include "testsupport/fake_journal.h"
#include "testsupport/run_process.h"
#include "testsupport/sandbox.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::FakeJournal;
using testing::JobRunFixture;
using testing::ReceivedJournalEntry;
using testing::RunOptions;
using testing::RunResult;

// Runs the rest of the command line with JOURNAL_STREAM naming the shell's
// standard error, as systemd sets it for a service.
constexpr const char kUnderJournal[] =
    "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\"";

// The old form of a line on standard error.
constexpr const char kPrefix[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} TolvernTool\\[[0-9]+:[0-9]+\\] ";

enum class Stream { kJournal, kAnotherFile, kNone };

std::vector<std::string> messagesOf(const std::vector<ReceivedJournalEntry>& entries) {
  std::vector<std::string> messages;
  for (const ReceivedJournalEntry& e : entries) messages.push_back(e.field("MESSAGE").value_or("?"));
  return messages;
}

class JournalE2E : public JobRunFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    root_.writeFile("/run/tolvern-test/idle-ms", "1000000000\n");
    journal_ = std::make_unique<FakeJournal>(root_.at(kJournalSocketPath));
    ASSERT_TRUE(journal_->bound());
  }

  std::string authorizationForm() const {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size())
                 : std::string();
  }

  RunResult runTool(std::vector<std::string> args, std::string input, Stream stream) const {
    RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
             "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_.at("/no-bus")};
    if (stream == Stream::kJournal) {
      o.argv = {"/bin/sh", "-c", kUnderJournal};
    } else if (stream == Stream::kAnotherFile) {
      // As a job's process inherits it: its standard error is its log.
      UniqueFd other(open("/dev/null", O_RDONLY | O_CLOEXEC));
      o.env->push_back("JOURNAL_STREAM=" + testing::journalStreamValue(other.get()));
    }
    o.argv.push_back(testing::builtProgram("TolvernTool"));
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdinData = std::move(input);
    return testing::runProcess(o);
  }

  std::unique_ptr<FakeJournal> journal_;
};

TEST_F(JournalE2E, RunningAJobUnderTheJournalSendsEachLineOnceWithItsFields) {
  Dictionary job = shellJob("fails", "Interval", Array{1}, "exit 3");
  job.set("name", "Nightly\nbackup");
  storeJobs(Array{job});
  RunResult result = runTool({"-x"}, authorizationForm() + "fails", Stream::kJournal);
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_EQ(result.err, "") << "nothing went to standard error";

  // The tool has ended: what it sent is there, or on its way.
  const std::vector<ReceivedJournalEntry> entries = journal_->entries(5, 0.5);
  EXPECT_THAT(messagesOf(entries), ElementsAre("Starting job Nightly\nbackup",
                                               "Running job Nightly\nbackup",
                                               "Nightly\nbackup completed",
                                               "Nightly\nbackup failed with exit status 3"));
  struct Expected {
    const char* priority;
    LogEvent event;
  } expected[] = {{"6", LogEvent::kJobStarted},
                  {"6", LogEvent::kNone},
                  {"6", LogEvent::kJobCompletedBadly},
                  {"4", LogEvent::kJobFailed}};
  for (size_t i = 0; i < std::min(entries.size(), std::size(expected)); ++i) {
    const ReceivedJournalEntry& e = entries[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(e.wellFormed);
    EXPECT_EQ(e.field("PRIORITY"), expected[i].priority);
    const char* id = logEventMessageId(expected[i].event);
    EXPECT_EQ(e.field("MESSAGE_ID"), id ? std::optional<std::string>(id) : std::nullopt);
    EXPECT_EQ(e.field("SYSLOG_IDENTIFIER"), "TolvernTool");
    EXPECT_EQ(e.field("TOLVERN_JOB"), "fails");
    EXPECT_EQ(e.field("TOLVERN_JOB_NAME"), "Nightly\nbackup");
    EXPECT_TRUE(e.binary("MESSAGE") && e.binary("TOLVERN_JOB_NAME")) << "values with a newline";
    EXPECT_THAT(e.field("TID").value_or(""), MatchesRegex("[0-9]+"));
  }
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Nightly\nbackup",
                                           "Nightly\nbackup completed",
                                           "Nightly\nbackup failed with exit status 3"));

  // The end line is the run's one entry with how it ended, under the id of
  // the run in the run journal.
  ASSERT_GE(entries.size(), 3u);
  const ReceivedJournalEntry& end = entries[2];
  std::string error;
  std::optional<RunJournal::Exclusive> journal =
      RunJournal(RunJournal::defaultPath()).lockExclusively(&error);
  ASSERT_TRUE(journal) << error;
  std::optional<std::vector<RunRecord>> runs = journal->read(&error);
  ASSERT_TRUE(runs && runs->size() == 1 && runs->front().end) << error;
  const RunRecord& run = runs->front();
  char runID[17];
  snprintf(runID, sizeof runID, "%016llx", static_cast<unsigned long long>(run.start.runID));
  EXPECT_EQ(end.field("TOLVERN_RUN"), runID);
  EXPECT_EQ(end.field("TOLVERN_RESULT"), "failed");
  EXPECT_EQ(end.field("TOLVERN_EXIT_STATUS"), "3");
  EXPECT_EQ(end.count("TOLVERN_SIGNAL"), 0);
  char duration[32];
  snprintf(duration, sizeof duration, "%.3f", run.end->endDate - run.start.startDate);
  EXPECT_EQ(end.field("TOLVERN_DURATION_SEC"), duration);
  EXPECT_EQ(end.field("TOLVERN_PAUSED_SEC"), "0.000");
  for (const ReceivedJournalEntry& other : entries)
    if (&other != &end) {
      EXPECT_EQ(other.count("TOLVERN_RESULT"), 0) << "only the end line";
    }
}

TEST_F(JournalE2E, ARunThatEndsWellHasTheEndLineOfSuccess) {
  storeJobs(Array{shellJob("ok", "Interval", Array{1}, "true")});
  RunResult result = runTool({"-x"}, authorizationForm() + "ok", Stream::kJournal);
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  const std::vector<ReceivedJournalEntry> entries = journal_->entries(3, 0.5);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].field("MESSAGE"), "Job ok completed");
  EXPECT_EQ(entries[2].field("MESSAGE_ID"), logEventMessageId(LogEvent::kJobCompleted));
  EXPECT_EQ(entries[2].field("TOLVERN_RESULT"), "succeeded");
  EXPECT_EQ(entries[2].field("TOLVERN_EXIT_STATUS"), "0");
  EXPECT_THAT(entries[2].field("TOLVERN_DURATION_SEC").value_or(""), MatchesRegex("[0-9]+\\.[0-9]{3}"));
}

TEST_F(JournalE2E, WithoutTheJournalsStreamTheLinesKeepTheirOldForm) {
  storeJobs(Array{shellJob("ok", "Interval", Array{1}, "true")});
  for (Stream stream : {Stream::kNone, Stream::kAnotherFile}) {
    RunResult result = runTool({"-x"}, authorizationForm() + "ok", stream);
    EXPECT_EQ(result.exitStatus(), 0) << result.err;
    EXPECT_THAT(result.err, MatchesRegex(std::string(kPrefix) + "Starting job Job ok\n" + kPrefix +
                                         "Running job Job ok\n" + kPrefix + "Job ok completed\n"));
  }
  EXPECT_THAT(journal_->entries(1, 0.3), IsEmpty());
}

// In a sandbox whose / is the test root the stand-in sits at the fixed path
// itself. Root's run under systemd uses it; an ordinary user's set-user-ID
// run never does, whatever its environment names (the root and the stream
// are both ignored), and keeps the old form.
TEST_F(JournalE2E, AtTheFixedPathOnlyRootsRunsSendToTheJournal) {
  if (!testing::Sandbox::available()) GTEST_SKIP() << "no mount namespaces here";
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  testing::Sandbox sandbox(root_);
  std::string tool = sandbox.installProgram(testing::builtProgram("TolvernTool"), "TolvernTool", 04755);
  root_.makeDirs("/elsewhere");
  FakeJournal elsewhere(root_.at("/elsewhere/run/systemd/journal/socket"));
  ASSERT_TRUE(elsewhere.bound());
  auto report = [&](std::vector<std::string> env, std::optional<uid_t> uid,
                    std::optional<gid_t> gid) {
    env.push_back("PATH=/usr/bin:/bin");
    RunOptions o{.argv = {"/bin/sh", "-c", kUnderJournal, tool, "-c"},
                 .env = std::move(env),
                 .uid = uid,
                 .gid = gid};
    return sandbox.run(o);
  };

  RunResult asUser = report({"TOLVERN_ROOT=/elsewhere"}, user->uid, user->gid);
  EXPECT_EQ(asUser.exitStatus(), 0) << asUser.err;
  EXPECT_THAT(asUser.err, HasSubstr("] Checking job dates only\n"));
  EXPECT_THAT(journal_->entries(1, 0.3), IsEmpty());
  EXPECT_THAT(elsewhere.entries(1, 0.1), IsEmpty());

  RunResult asRoot = report({}, std::nullopt, std::nullopt);
  EXPECT_EQ(asRoot.exitStatus(), 0) << asRoot.err;
  EXPECT_THAT(asRoot.err, Not(HasSubstr("] "))) << "no log line on standard error";
  const std::vector<ReceivedJournalEntry>& entries = journal_->entries(2, 10);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].field("MESSAGE"), "Checking job dates only");
  EXPECT_EQ(entries[1].field("MESSAGE"), "Tolvern version: 2.1.1");
  EXPECT_THAT(elsewhere.entries(1, 0.1), IsEmpty());
}

}  // namespace
}  // namespace tolvern
