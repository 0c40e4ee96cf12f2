/*
 * Checks where a logged line arrives and in what form. The fixture puts a fake journal at the
 * socket's path under a temporary root, and a ScopedJournalStream in a test sets what
 * JOURNAL_STREAM says and returns what was written to standard error. The tests log through the
 * public functions and then compare the two sides, the entries received and the text. Others look
 * directly at the event ids, the bytes of an entry and the matching of JOURNAL_STREAM.
 */
#include "platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/journal.h"
#include "testsupport/fake_journal.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::MatchesRegex;
using testing::FakeJournal;
using testing::ReceivedJournalEntry;
using testing::ScopedJournalStream;
using testing::TempRoot;

// The old form of one line on standard error.
constexpr const char kLinePrefix[] =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} TolvernTool\\[[0-9]+:[0-9]+\\] ";

// The process name is shared by the whole test program, so TearDown puts the default back for the
// tests that follow.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogProcessName("TolvernTool"); }
  void TearDown() override { setLogProcessName(program_invocation_short_name); }

  // Must stay before journal_: members are built in the order of their declaration, and journal_
  // takes its path from root_.
  TempRoot root_;
  FakeJournal journal_{root_.at(kJournalSocketPath)};
};

TEST_F(LogTest, UnderTheJournalsStreamEachLineGoesOnceToTheJournalWithItsFields) {
  ASSERT_TRUE(journal_.bound());
  // A nullptr means that the entry must not have the field at all. The priorities are
  // LogPriority's numbers: a line without an event is notice, "5", and the last row's own kDebug,
  // "7", replaces the info, "6", of kJobCompleted.
  struct Case {
    LogFields fields;
    const char* message;
    const char* priority;
    const char* job;
    const char* jobName;
  } cases[] = {
      {{}, "A plain line", "5", nullptr, nullptr},
      {{.event = LogEvent::kDaemonStarted}, "Starting Tolvern daemon", "5", nullptr, nullptr},
      {{.event = LogEvent::kJobStarted, .jobId = "ID-1", .jobName = "Daily"}, "Starting job Daily",
       "6", "ID-1", "Daily"},
      {{.event = LogEvent::kJobFailed, .jobId = "ID-1", .jobName = "Daily"},
       "Daily failed with exit status 3", "4", "ID-1", "Daily"},
      {{.event = LogEvent::kJobNotStarted, .jobId = "ID-2"}, "Job (null) not started: gone", "3",
       "ID-2", nullptr},
      {{.event = LogEvent::kJobCompleted, .priority = LogPriority::kDebug, .jobId = "ID-1"},
       "told otherwise", "7", "ID-1", nullptr},
  };
  ScopedJournalStream stream;
  for (const Case& c : cases) logLine(c.fields, c.message);
  logMessage({.event = LogEvent::kDaemonSignal}, "Tolvern Daemon received signal %d", 15);
  EXPECT_EQ(stream.takeOutput(), "") << "nothing on standard error";

  // The six rows and the logMessage after them make seven entries, and the last of them is checked
  // apart, after the loop.
  const std::vector<ReceivedJournalEntry>& got = journal_.entries(std::size(cases) + 1, 10);
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ReceivedJournalEntry& e = got[i];
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(e.wellFormed);
    EXPECT_FALSE(e.inMemoryFile);
    EXPECT_EQ(e.field("MESSAGE"), c.message);
    EXPECT_EQ(e.field("PRIORITY"), c.priority);
    EXPECT_EQ(e.field("SYSLOG_IDENTIFIER"), "TolvernTool");
    // The lines were logged from this same thread, so its id is the one expected.
    EXPECT_EQ(e.field("TID"), std::to_string(syscall(SYS_gettid)));
    const char* id = logEventMessageId(c.fields.event);
    EXPECT_EQ(e.field("MESSAGE_ID"), id ? std::optional<std::string>(id) : std::nullopt);
    EXPECT_EQ(e.field("TOLVERN_JOB"), c.job ? std::optional<std::string>(c.job) : std::nullopt);
    EXPECT_EQ(e.field("TOLVERN_JOB_NAME"),
              c.jobName ? std::optional<std::string>(c.jobName) : std::nullopt);
    // The checks above ask for one value by name; counting the names also finds a field that was
    // sent twice.
    for (const ReceivedJournalEntry::Field& f : e.fields)
      EXPECT_EQ(e.count(f.name), 1) << f.name << " once";
  }
  EXPECT_EQ(got.back().field("MESSAGE"), "Tolvern Daemon received signal 15");
  EXPECT_EQ(got.back().field("MESSAGE_ID"), logEventMessageId(LogEvent::kDaemonSignal));
}

// People find the ids in TolvernTool(8).
TEST(LogEventTest, EveryEventHasAnIdOfItsOwnThatTheManualNames) {
  std::ifstream in(std::string(TOLVERN_SOURCE_DIR) + "/docs/man/TolvernTool.8");
  std::stringstream manual;
  manual << in.rdbuf();
  std::set<std::string> ids;
  // Walks the events by number, which works while the values run without gaps from kNone = 0. A
  // new event at the end must also become kLastEvent, or this loop never reaches it.
  for (int e = static_cast<int>(LogEvent::kDaemonStarted);
       e <= static_cast<int>(LogEvent::kLastEvent); ++e) {
    const char* id = logEventMessageId(static_cast<LogEvent>(e));
    ASSERT_NE(id, nullptr) << e;
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    // The id must stand alone on a bold line of the manual's source; a mention within a sentence
    // does not match.
    EXPECT_NE(manual.str().find(std::string(".B ") + id + "\n"), std::string::npos) << id;
    ids.insert(id);
  }
  // As kNone is 0, kLastEvent's number is also how many events were walked, 19. Two events with
  // the same id would leave the set smaller.
  EXPECT_EQ(ids.size(), static_cast<size_t>(LogEvent::kLastEvent));
  EXPECT_EQ(logEventMessageId(LogEvent::kNone), nullptr);
}

TEST_F(LogTest, ValuesWithANewlineGoInTheLengthForm) {
  ScopedJournalStream stream;
  logLine({.event = LogEvent::kJobStarted, .jobId = "ID-1", .jobName = "two\nlines"},
          "Starting job two\nlines");
  const std::vector<ReceivedJournalEntry>& got = journal_.entries(1, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].wellFormed);
  EXPECT_EQ(got[0].field("MESSAGE"), "Starting job two\nlines");
  EXPECT_TRUE(got[0].binary("MESSAGE"));
  EXPECT_EQ(got[0].field("TOLVERN_JOB_NAME"), "two\nlines");
  EXPECT_TRUE(got[0].binary("TOLVERN_JOB_NAME"));
  // The form is chosen for each field by itself: a newline in the message does not move the job's
  // id or the priority out of the '=' form.
  EXPECT_FALSE(got[0].binary("TOLVERN_JOB"));
  EXPECT_FALSE(got[0].binary("PRIORITY"));
}

// A line's fields of its own follow the fixed ones, once each, and never
// show in the text form.
TEST_F(LogTest, ALinesOwnFieldsGoToTheJournalAfterTheFixedOnes) {
  // LogFields keeps only a span over this array, so the array has to live until the second logLine
  // below.
  const LogField extra[] = {{"TOLVERN_RESULT", "failed"}, {"TOLVERN_DURATION_SEC", "1.250"}};
  const LogFields fields{.event = LogEvent::kJobCompletedBadly, .jobId = "ID-1", .extra = extra};
  {
    // The block ends this stream before `elsewhere` starts, so the two never stand in for standard
    // error at once.
    ScopedJournalStream stream;
    logLine(fields, "Daily completed");
  }
  const std::vector<ReceivedJournalEntry>& got = journal_.entries(1, 10);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> names;
  for (const ReceivedJournalEntry::Field& f : got[0].fields) names.push_back(f.name);
  // ElementsAre fixes the number and the order of the names. TOLVERN_JOB_NAME is absent because
  // jobName was left empty.
  EXPECT_THAT(names, ::testing::ElementsAre("MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "TID",
                                            "MESSAGE_ID", "TOLVERN_JOB", "TOLVERN_RESULT",
                                            "TOLVERN_DURATION_SEC"));
  EXPECT_EQ(got[0].field("TOLVERN_RESULT"), "failed");
  EXPECT_EQ(got[0].field("TOLVERN_DURATION_SEC"), "1.250");
  EXPECT_EQ(got[0].field("MESSAGE_ID"), logEventMessageId(LogEvent::kJobCompletedBadly));

  ScopedJournalStream elsewhere(ScopedJournalStream::Names::kNothing);
  logLine(fields, "Daily completed");
  EXPECT_THAT(elsewhere.takeOutput(), MatchesRegex(std::string(kLinePrefix) + "Daily completed\n"));
}

TEST(JournalEntryTest, LengthFormIsTheNameANewlineTheLittleEndianLengthAndTheValue) {
  JournalField fields[] = {{"A", "x"}, {"B", "x\ny"}, {"C", ""}};
  // The length is given because the text holds zero bytes: 4 for A's line, 2 for "B\n", 8 for the
  // length, 3 for the value, 1 for its newline and 3 for "C=\n" make 21. An empty value has no
  // newline and so keeps the '=' form.
  EXPECT_EQ(journalEntry(fields), std::string("A=x\nB\n\x03\0\0\0\0\0\0\0x\ny\nC=\n", 21));
}

TEST_F(LogTest, AnEntryTooBigForADatagramGoesInASealedMemoryFile) {
  // 1,048,576 bytes, more than a Unix datagram socket takes with its usual send buffer, so the
  // first try fails for its size and send() turns to the memory file.
  std::string big(1 << 20, 'x');
  ScopedJournalStream stream;
  logLine({.event = LogEvent::kJobFailed, .jobId = "ID-1"}, big);
  EXPECT_EQ(stream.takeOutput(), "");
  const std::vector<ReceivedJournalEntry>& got = journal_.entries(1, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].inMemoryFile);
  EXPECT_TRUE(got[0].wellFormed);
  EXPECT_EQ(got[0].field("MESSAGE"), big);
  EXPECT_EQ(got[0].field("TOLVERN_JOB"), "ID-1");
}

// Outside systemd, or in a child whose standard error went elsewhere, the
// line goes to standard error with its prefix, and never to the journal.
TEST_F(LogTest, WithoutTheJournalsStreamTheLineGoesToStandardErrorAsBefore) {
  for (ScopedJournalStream::Names names :
       {ScopedJournalStream::Names::kNothing, ScopedJournalStream::Names::kAnotherFile}) {
    ScopedJournalStream stream(names);
    logLine({.event = LogEvent::kJobStarted, .jobId = "ID-1", .jobName = "Daily"},
            "Starting job Daily");
    logMessage("Plain %d", 7);
    std::string output = stream.takeOutput();
    // The pattern has to match the whole output, so an extra line, or a job field shown in the
    // text, would fail here.
    EXPECT_THAT(output, MatchesRegex(std::string(kLinePrefix) + "Starting job Daily\n" +
                                     kLinePrefix + "Plain 7\n"));
  }
  // Looked at once after both rounds: an entry sent in either of them would make the list
  // non-empty.
  EXPECT_TRUE(journal_.entries(1, 0.2).empty());
}

TEST_F(LogTest, WhenTheJournalTakesNothingTheLineGoesToStandardErrorOnce) {
  // Nothing is bound to the journal's path under this root. The send therefore fails at once
  // instead of waiting, as only a full queue is tried again, and the line falls back to standard
  // error.
  TempRoot noJournal;
  ScopedJournalStream stream;
  logLine({.event = LogEvent::kDaemonStarted}, "Starting Tolvern daemon");
  EXPECT_THAT(stream.takeOutput(),
              MatchesRegex(std::string(kLinePrefix) + "Starting Tolvern daemon\n"));
}

TEST_F(LogTest, UnderAStandardErrorHoldTheJournalStillGetsTheLineAtOnce) {
  ScopedJournalStream stream;
  {
    StandardErrorHold hold;
    logLine("held?");
    // Asked while the hold still lives, which shows that the entry did not wait for its end. The
    // checks after the block show that the end of the hold adds nothing on either side.
    EXPECT_EQ(journal_.entries(1, 10).size(), 1u);
  }
  EXPECT_EQ(stream.takeOutput(), "");
  EXPECT_EQ(journal_.entries().size(), 1u);
}

TEST(JournalStreamTest, OnlyTheDeviceAndInodeOfTheFileMatch) {
  ScopedJournalStream stream;
  const std::string right = testing::journalStreamValue(STDERR_FILENO);
  const std::string device = right.substr(0, right.find(':'));
  const std::string inode = right.substr(right.find(':') + 1);
  // Each wrong value departs from the right one in a single way: a number one too high, text after
  // the inode, a sign in front, or a half or the colon missing. Comparing only the leading digits
  // would let some of them pass.
  struct Case {
    std::string value;
    bool matches;
  } cases[] = {
      {right, true},
      {device + ":" + std::to_string(std::stoull(inode) + 1), false},
      {std::to_string(std::stoull(device) + 1) + ":" + inode, false},
      {right + ":1", false},
      {right + " ", false},
      {"+" + right, false},
      {device + ":", false},
      {":" + inode, false},
      {"", false},
      {inode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("JOURNAL_STREAM", c.value.c_str(), 1);
    EXPECT_EQ(fdIsJournalStream(STDERR_FILENO), c.matches);
  }
  // An unset variable leaves fdIsJournalStream by another way than the empty one in the table:
  // there is no string at all, while the empty string fails for want of a colon.
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(fdIsJournalStream(STDERR_FILENO));
}

}  // namespace
}  // namespace tolvern
