#include "jobs/run_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

RunStart someStart(uint64_t runID, std::string name = "Daily Unix Maintenance") {
  RunStart start;
  start.runID = runID;
  start.runnerID = 0x123456789abcULL;
  start.runnerPid = 4242;
  start.runnerStartTime = 987654321;
  start.startDate = 788000000.25 + static_cast<double>(runID);
  start.previousStartDate = 787900000;
  start.jobID = "8CFB2177-EBAC-49A3-A6EE-E70D7F59439C";
  start.jobName = std::move(name);
  return start;
}

RunEnd someEnd(uint64_t runID, RunOutcome result = RunOutcome::Failed) {
  RunEnd end;
  end.runID = runID;
  end.endDate = 788000100.5 + static_cast<double>(runID);
  end.result = result;
  end.exitStatus = result == RunOutcome::Failed ? 3 : -1;
  end.signal = result == RunOutcome::Killed ? SIGTERM : 0;
  end.pausedSeconds = 12.125;
  return end;
}

void expectSameStart(const RunStart& a, const RunStart& b) {
  EXPECT_EQ(a.runID, b.runID);
  EXPECT_EQ(a.runnerID, b.runnerID);
  EXPECT_EQ(a.runnerPid, b.runnerPid);
  EXPECT_EQ(a.runnerStartTime, b.runnerStartTime);
  EXPECT_DOUBLE_EQ(a.startDate, b.startDate);
  EXPECT_DOUBLE_EQ(a.previousStartDate, b.previousStartDate);
  EXPECT_EQ(a.jobID, b.jobID);
  EXPECT_EQ(a.jobName, b.jobName);
}

void expectSameEnd(const RunEnd& a, const RunEnd& b) {
  EXPECT_EQ(a.runID, b.runID);
  EXPECT_DOUBLE_EQ(a.endDate, b.endDate);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.exitStatus, b.exitStatus);
  EXPECT_EQ(a.signal, b.signal);
  EXPECT_DOUBLE_EQ(a.pausedSeconds, b.pausedSeconds);
}

// Whether some process waits for a flock on the file with `inode`, as
// /proc/locks shows a blocked request ("N: -> FLOCK ... dev:dev:inode ...").
bool someoneWaitsToLock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos)
      return true;
  return false;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  return false;
}

class RunJournalTest : public ::testing::Test {
 protected:
  RunJournalTest() : journal_(root_.at("/var/lib/tolvern/runs")) {}

  bool append(const std::string& record, std::string* error = nullptr) const {
    std::string ignored;
    return journal_.append(record, error ? error : &ignored);
  }

  std::optional<std::vector<RunRecord>> read(std::string* error = nullptr) const {
    std::string ignored;
    std::optional<RunJournal::Exclusive> exclusive =
        journal_.lockExclusively(error ? error : &ignored);
    if (!exclusive) return std::nullopt;
    return exclusive->read(error ? error : &ignored);
  }

  std::string fileText() const { return root_.readFile("/var/lib/tolvern/runs"); }

  testing::TempRoot root_;
  RunJournal journal_;
};

// Every field comes back as it went in, texts holding the separators
// included; ends find their starts whatever lies between them.
TEST_F(RunJournalTest, RecordsAppendedReadBackWhole) {
  const RunStart first = someStart(1, "Tabs\tand\nlines %41 and 100%");
  const RunStart second = someStart(2, "Bücher aufräumen");
  const RunEnd secondEnd = someEnd(2, RunOutcome::Killed);
  const RunEnd firstEnd = someEnd(1, RunOutcome::Failed);
  for (const std::string& record :
       {formatRunRecord(first), formatRunRecord(second), formatRunRecord(secondEnd),
        formatRunRecord(firstEnd), formatRunRecord(someStart(3))})
    ASSERT_TRUE(append(record));

  std::optional<std::vector<RunRecord>> runs = read();
  ASSERT_TRUE(runs);
  ASSERT_THAT(*runs, SizeIs(3));
  expectSameStart((*runs)[0].start, first);
  ASSERT_TRUE((*runs)[0].end);
  expectSameEnd(*(*runs)[0].end, firstEnd);
  expectSameStart((*runs)[1].start, second);
  ASSERT_TRUE((*runs)[1].end);
  expectSameEnd(*(*runs)[1].end, secondEnd);
  EXPECT_FALSE((*runs)[2].end);
  // One line a record, readable as it is.
  EXPECT_THAT(fileText(), HasSubstr("\tTabs%09and%0Alines %2541 and 100%25\t"));

  struct stat st;
  ASSERT_EQ(stat(journal_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(journal_.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A record torn at any byte (a power loss in the middle of its write) is
// skipped; what came before it stays, and the next append starts a line of
// its own, so the torn record never takes the next one with it. Only a
// record that lacks nothing but its line end counts.
TEST_F(RunJournalTest, ARecordCutAtAnyByteIsSkippedAndTheNextOneStillCounts) {
  const std::string whole = formatRunRecord(someStart(1));
  const std::string cut = formatRunRecord(someEnd(1));
  const std::string next = formatRunRecord(someStart(2));
  for (size_t length = 0; length < cut.size(); ++length) {
    SCOPED_TRACE(length);
    const bool complete = length == cut.size() - 1;
    size_t skipped = 0;
    std::vector<RunRecord> runs = parseRunJournal(whole + cut.substr(0, length), &skipped);
    ASSERT_THAT(runs, SizeIs(1));
    EXPECT_EQ(static_cast<bool>(runs[0].end), complete);
    EXPECT_EQ(skipped, length == 0 || complete ? 0u : 1u);

    root_.writeFile("/var/lib/tolvern/runs", whole + cut.substr(0, length));
    ASSERT_TRUE(append(next));
    std::optional<std::vector<RunRecord>> read = this->read();
    ASSERT_TRUE(read);
    ASSERT_THAT(*read, SizeIs(2));
    EXPECT_EQ(static_cast<bool>((*read)[0].end), complete);
    EXPECT_EQ((*read)[1].start.runID, 2u);
  }
}

// The quick look for a job's runs without an end finds exactly what the
// whole reading finds, in every journal a cut or a changed byte can leave.
TEST_F(RunJournalTest, TheRunsWithoutAnEndOfAJobAreThoseTheWholeReadingFinds) {
  const std::string job = "ID\twith a tab";
  auto startOf = [&](uint64_t run, const std::string& jobID) {
    RunStart start = someStart(run);
    start.jobID = jobID;
    return formatRunRecord(start);
  };
  const std::string text = startOf(1, job) + startOf(2, "other") + formatRunRecord(someEnd(1)) +
                           startOf(3, job) + startOf(4, job) + formatRunRecord(someEnd(2)) +
                           formatRunRecord(someEnd(4)) + startOf(3, job) + startOf(5, job);
  auto expected = [&](std::string_view changed) {
    std::vector<uint64_t> ids;
    for (const RunRecord& run : parseRunJournal(changed))
      if (!run.end && run.start.jobID == job) ids.push_back(run.start.runID);
    return ids;
  };
  auto found = [&](std::string_view changed) {
    std::vector<uint64_t> ids;
    for (const RunStart& start : unendedRunsOf(changed, job)) ids.push_back(start.runID);
    return ids;
  };
  EXPECT_EQ(found(text), (std::vector<uint64_t>{3, 5}));
  for (size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    ASSERT_EQ(found(text.substr(0, at)), expected(text.substr(0, at)));
    for (char replacement : {'0', '\t', '\n'}) {
      std::string changed = text;
      changed[at] = replacement;
      ASSERT_EQ(found(changed), expected(changed));
    }
  }
}

// No change of one byte turns a record into another record: every such
// line is either skipped or read exactly as written.
TEST_F(RunJournalTest, AnyByteChangedInARecordIsCaught) {
  const RunStart start = someStart(7);
  const RunEnd end = someEnd(7);
  const std::string text = formatRunRecord(start) + formatRunRecord(end);
  for (size_t at = 0; at < text.size(); ++at) {
    for (unsigned char replacement : {'0', '1', 'a', '\t', '\n', '\0', '\xff'}) {
      if (text[at] == static_cast<char>(replacement)) continue;
      std::string changed = text;
      changed[at] = static_cast<char>(replacement);
      for (const RunRecord& run : parseRunJournal(changed)) {
        SCOPED_TRACE(at);
        expectSameStart(run.start, start);
        if (run.end) expectSameEnd(*run.end, end);
      }
    }
  }
}

// Compaction keeps every run without an end (it may be running, or wait
// to be recovered) and the newest finished ones, in their order.
TEST_F(RunJournalTest, CompactionKeepsUnfinishedRunsAndTheNewestFinishedOnes) {
  std::vector<RunRecord> runs;
  for (uint64_t id = 1; id <= 10; ++id) {
    RunRecord run{someStart(id), std::nullopt};
    if (id != 2 && id != 9) run.end = someEnd(id);
    runs.push_back(run);
  }
  std::vector<uint64_t> kept;
  for (const RunRecord& run : compactedRuns(runs, 3)) kept.push_back(run.start.runID);
  EXPECT_EQ(kept, (std::vector<uint64_t>{2, 7, 8, 9, 10}));
  EXPECT_EQ(compactedRuns(runs, 100).size(), runs.size());
}

// Past its limit the journal is rewritten to what the compaction keeps;
// an append held up by the rewrite lands in the new file, and so does the
// next one of a writer that had the old file open.
TEST_F(RunJournalTest, ALargeJournalIsRewrittenAndAppendsDuringItAreKept) {
  std::string text;
  uint64_t id = 1;
  std::set<uint64_t> unfinished;
  while (text.size() <= RunJournal::kCompactAboveBytes) {
    text += formatRunRecord(someStart(id));
    if (id % 500 == 0) {
      unfinished.insert(id);
    } else {
      text += formatRunRecord(someEnd(id));
    }
    ++id;
  }
  root_.writeFile("/var/lib/tolvern/runs", text);
  std::string error;
  RunWriter writer = journal_.openWriter(&error);
  ASSERT_TRUE(writer) << error;
  UniqueFd flush;
  off_t size = 0;
  ASSERT_TRUE(writer.append(formatRunRecord(someStart(id)), &flush, &size, &error)) << error;
  EXPECT_EQ(static_cast<size_t>(size), text.size() + formatRunRecord(someStart(id)).size());
  unfinished.insert(id++);
  const uint64_t newest = id - 1;

  std::optional<RunJournal::Exclusive> exclusive = journal_.lockExclusively(&error);
  ASSERT_TRUE(exclusive) << error;
  std::atomic<bool> appended{false};
  std::thread appender([&] {
    appended = append(formatRunRecord(someStart(id)));
  });
  struct stat lockFile;
  ASSERT_EQ(stat(journal_.lockPath().c_str(), &lockFile), 0);
  ASSERT_TRUE(waitFor([&] { return someoneWaitsToLock(lockFile.st_ino); }));
  std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
  ASSERT_TRUE(runs) << error;
  ASSERT_TRUE(exclusive->replace(compactedRuns(*runs, RunJournal::kKeptFinishedRuns), &error))
      << error;
  EXPECT_FALSE(appended);  // it waits for the rewrite
  exclusive.reset();
  appender.join();
  EXPECT_TRUE(appended);
  ASSERT_TRUE(writer.append(formatRunRecord(someStart(id + 1)), &flush, &size, &error)) << error;
  unfinished.insert(id + 1);

  runs = read();
  ASSERT_TRUE(runs);
  size_t finished = 0;
  std::set<uint64_t> stillUnfinished;
  for (const RunRecord& run : *runs) {
    if (run.end) {
      ++finished;
    } else {
      stillUnfinished.insert(run.start.runID);
    }
  }
  EXPECT_EQ(finished, RunJournal::kKeptFinishedRuns);
  unfinished.insert(id);
  EXPECT_EQ(stillUnfinished, unfinished);
  EXPECT_EQ(runs->back().start.runID, id + 1);
  EXPECT_EQ((*runs)[runs->size() - 2].start.runID, id);
  EXPECT_EQ((*runs)[runs->size() - 3].start.runID, newest);
  EXPECT_LT(fileText().size(), RunJournal::kCompactAboveBytes);

  // And through compactIfLarge(), which leaves a small journal alone.
  const std::string before = fileText();
  ASSERT_TRUE(journal_.compactIfLarge(&error)) << error;
  EXPECT_EQ(fileText(), before);
}

// A journal or lock file that another user could have written, or that is
// a link, is refused: nothing is read from it or written through it.
TEST_F(RunJournalTest, FilesAnotherUserCouldHaveWrittenAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    const char* file;  // "runs" or "runs.lock"
    std::function<void(const std::string& path)> spoil;
    const char* why;
  };
  const std::string elsewhere = root_.at("/elsewhere");
  const Case cases[] = {
      {"journal is a link", "runs",
       [&](const std::string& path) { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); },
       "symbolic link"},
      {"journal owned by another user", "runs",
       [](const std::string& path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); },
       "owned by uid 65534"},
      {"journal writable by others", "runs",
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0666), 0); },
       "writable by group or others"},
      {"journal with a second link", "runs",
       [&](const std::string& path) { ASSERT_EQ(link(path.c_str(), (path + "2").c_str()), 0); },
       "2 links"},
      {"lock file is a link", "runs.lock",
       [&](const std::string& path) { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); },
       "symbolic link"},
      {"lock file owned by another user", "runs.lock",
       [](const std::string& path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); },
       "owned by uid 65534"},
  };
  const std::string original = formatRunRecord(someStart(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::removeTree(root_.at("/var/lib/tolvern"));
    root_.writeFile("/elsewhere", original);
    root_.writeFile("/var/lib/tolvern/runs", original);
    root_.writeFile("/var/lib/tolvern/runs.lock", "", 0600);
    const std::string spoiled = root_.at(std::string("/var/lib/tolvern/") + c.file);
    if (std::string(c.why) == "symbolic link") {
      ASSERT_EQ(unlink(spoiled.c_str()), 0);
    }
    c.spoil(spoiled);

    std::string error;
    EXPECT_FALSE(append(formatRunRecord(someStart(2)), &error));
    EXPECT_THAT(error, HasSubstr(c.why));
    error.clear();
    EXPECT_FALSE(read(&error));
    EXPECT_THAT(error, HasSubstr(c.why));
    error.clear();
    RunWriter lock = journal_.openWriter(&error);
    EXPECT_EQ(static_cast<bool>(lock), std::string(c.file) == "runs") << error;
    EXPECT_EQ(root_.readFile("/elsewhere"), original);
  }
}

// A runner's byte is held while its lock lives, seen from any other open
// of the lock file (in this process too), and is free once the lock is
// given back or its process ends, however it ends.
TEST_F(RunJournalTest, ARunnerIsAliveExactlyWhileItHoldsItsLock) {
  std::string error;
  uint64_t released = 0;
  {
    RunWriter lock = journal_.openWriter(&error);
    ASSERT_TRUE(lock) << error;
    released = lock.runnerID();
    std::optional<RunJournal::Exclusive> exclusive = journal_.lockExclusively(&error);
    ASSERT_TRUE(exclusive) << error;
    EXPECT_TRUE(exclusive->runnerIsAlive(lock.runnerID()));
    EXPECT_FALSE(exclusive->runnerIsAlive(lock.runnerID() + 1));
  }

  // A child that takes a lock, says which, and is killed.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string childError;
    RunWriter lock = journal_.openWriter(&childError);
    uint64_t id = lock.runnerID();
    (void)!write(pipeFds[1], &id, sizeof id);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  uint64_t childRunner = 0;
  ASSERT_EQ(::read(pipeFds[0], &childRunner, sizeof childRunner),
            static_cast<ssize_t>(sizeof childRunner));
  close(pipeFds[0]);
  ASSERT_NE(childRunner, 0u);

  std::optional<RunJournal::Exclusive> exclusive = journal_.lockExclusively(&error);
  ASSERT_TRUE(exclusive) << error;
  EXPECT_FALSE(exclusive->runnerIsAlive(released));
  EXPECT_TRUE(exclusive->runnerIsAlive(childRunner));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(exclusive->runnerIsAlive(childRunner));
}

// A start finds the runs of its job without an end through the index of
// such runs (it reads only what was appended since the last start): ends
// and starts others appended meanwhile count, and an index torn at any
// byte, damaged or left by a journal since compacted is rebuilt from the
// journal, never believed.
TEST_F(RunJournalTest, AStartFindsTheRunsWithoutAnEndThroughAnIndexItNeverTakesOnTrust) {
  std::string error;
  RunWriter first = journal_.openWriter(&error);
  RunWriter second = journal_.openWriter(&error);
  ASSERT_TRUE(first && second) << error;
  auto startOf = [](const RunWriter& writer, uint64_t runID) {
    RunStart start = someStart(runID);
    start.runnerID = writer.runnerID();
    return start;
  };
  auto start = [&](RunWriter& writer, uint64_t runID, uint64_t* runningID = nullptr) {
    UniqueFd flush;
    off_t size = 0;
    RunStart running;
    RunWriter::StartRecord result =
        writer.appendStart(startOf(writer, runID), &flush, &size, &running, &error);
    if (runningID) *runningID = result == RunWriter::StartRecord::RunningElsewhere ? running.runID : 0;
    return result;
  };
  auto end = [&](RunWriter& writer, uint64_t runID) {
    UniqueFd flush;
    off_t size = 0;
    ASSERT_TRUE(writer.append(formatRunRecord(someEnd(runID)), &flush, &size, &error)) << error;
  };
  using Result = RunWriter::StartRecord;
  uint64_t running = 0;
  ASSERT_EQ(start(first, 1), Result::Appended) << error;
  EXPECT_EQ(start(second, 2, &running), Result::RunningElsewhere);
  EXPECT_EQ(running, 1u);
  EXPECT_TRUE(root_.exists("/var/lib/tolvern/runs.running"));
  end(first, 1);  // under the shared lock: the index does not know of it
  ASSERT_EQ(start(second, 3), Result::Appended) << "the end appended since counts";

  const std::string index = root_.readFile("/var/lib/tolvern/runs.running");
  for (size_t cut = 0; cut < index.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string damaged = index.substr(0, cut);
    if (cut % 2) damaged += std::string("start\t") + index.substr(cut + 1);  // or changed
    root_.writeFile("/var/lib/tolvern/runs.running", damaged, 0600);
    EXPECT_EQ(start(first, 100 + cut, &running), Result::RunningElsewhere);
    EXPECT_EQ(running, 3u);
  }
  // Compacted: a new journal, which the index left by the old one is not of.
  {
    std::optional<RunJournal::Exclusive> exclusive = journal_.lockExclusively(&error);
    ASSERT_TRUE(exclusive) << error;
    std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
    ASSERT_TRUE(runs) << error;
    std::vector<RunRecord> kept = compactedRuns(*runs, 0);
    ASSERT_EQ(kept.size(), 1u);
    kept[0].end = someEnd(3);  // ended, as the compaction found it
    ASSERT_TRUE(exclusive->replace(kept, &error)) << error;
  }
  EXPECT_EQ(start(first, 200), Result::Appended) << "the new journal's run 3 has ended";
  EXPECT_EQ(start(second, 201, &running), Result::RunningElsewhere);
  EXPECT_EQ(running, 200u);
}

}  // namespace
}  // namespace tolvern
