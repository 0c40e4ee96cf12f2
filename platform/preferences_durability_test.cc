// A store write must reach the disk before it replaces the old file: the
// temporary file is synced before it is renamed over the store, and the
// folder after. A run's record in the store's journal must be on the disk
// before the next one is written, so a power loss loses no finished run.
// This program defines fsync, fdatasync, renameat and write itself, so the
// store's calls come here (the store is linked in statically) and are
// recorded before they go on to the kernel, or fail as a disk error would
// make them fail.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/value.h"
#include "testsupport/temp_root.h"

namespace {

std::vector<std::string>& calls() {
  static std::vector<std::string> recorded;
  return recorded;
}

std::string pathOf(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("?");
}

// What a power loss would leave of the store's journal: each file's content
// as of its last flush (by inode), the journal's after each of its flushes,
// and the writes to the journal made while something written before was
// not flushed yet. Calls come from the writer and from the thread that
// flushes in the background.
struct JournalDisk {
  /// The store and its journal as on the disk.
  struct State {
    std::string store, journal;
  };

  std::mutex mutex;
  std::map<ino_t, std::string> flushed;
  std::vector<std::string> afterEachFlush;
  std::vector<std::string> writesOverUnflushed;
  std::string storePath;             ///< when set, beforeEachWrite is kept
  std::vector<State> beforeEachWrite;  ///< of the journal
  std::atomic<int> failingFlushes{0};  ///< the journal's next fdatasync()s fail so many times
  std::atomic<int> failingSyncs{0};    ///< the next fsync()s of other files fail so many times

  void reset() {
    std::lock_guard<std::mutex> guard(mutex);
    flushed.clear();
    afterEachFlush.clear();
    writesOverUnflushed.clear();
    storePath.clear();
    beforeEachWrite.clear();
    failingFlushes = 0;
    failingSyncs = 0;
  }
};

JournalDisk& journalDisk() {
  static JournalDisk disk;
  return disk;
}

bool isJournal(int fd) {
  const std::string path = pathOf(fd);
  const std::string suffix = ".journal";
  return path.size() > suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole content of the file `fd` is open on (for writing alone, too),
// read past the store's own calls.
std::string contentOf(int fd) {
  std::string content;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return content;
  char buffer[4096];
  for (;;) {
    long n = syscall(SYS_read, reader, buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(reader);
  return content;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Takes one of `count`'s failures, if it has any left.
bool takeFailure(std::atomic<int>& count) {
  int left = count.load();
  while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (isJournal(fd)) {
    JournalDisk& disk = journalDisk();
    std::lock_guard<std::mutex> guard(disk.mutex);
    const std::string content = contentOf(fd);
    if (content != disk.flushed[inodeOf(fd)])
      disk.writesOverUnflushed.push_back(std::string(static_cast<const char*>(data), size));
    struct stat store {};
    if (!disk.storePath.empty() && stat(disk.storePath.c_str(), &store) == 0)
      disk.beforeEachWrite.push_back({disk.flushed[store.st_ino], disk.flushed[inodeOf(fd)]});
  }
  return syscall(SYS_write, fd, data, size);
}

extern "C" int fdatasync(int fd) {
  if (isJournal(fd) && takeFailure(journalDisk().failingFlushes)) {
    errno = EIO;
    return -1;
  }
  const int result = static_cast<int>(syscall(SYS_fdatasync, fd));
  if (result == 0) {
    JournalDisk& disk = journalDisk();
    std::lock_guard<std::mutex> guard(disk.mutex);
    std::string content = contentOf(fd);
    if (isJournal(fd)) disk.afterEachFlush.push_back(content);
    disk.flushed[inodeOf(fd)] = std::move(content);
  }
  return result;
}

extern "C" int fsync(int fd) {
  calls().push_back("fsync " + pathOf(fd));
  if (!isJournal(fd) && takeFailure(journalDisk().failingSyncs)) {
    errno = EIO;
    return -1;
  }
  const int result = static_cast<int>(syscall(SYS_fsync, fd));
  if (result == 0 && !isJournal(fd)) {
    JournalDisk& disk = journalDisk();
    std::lock_guard<std::mutex> guard(disk.mutex);
    disk.flushed[inodeOf(fd)] = contentOf(fd);
  }
  return result;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  calls().push_back("rename " + pathOf(fromDir) + "/" + from + " " + pathOf(toDir) + "/" + to);
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
}

namespace tolvern {
namespace {

constexpr const char* kStore = "/Library/Preferences/ByHost/test.plist";
constexpr const char* kJournal = "/Library/Preferences/ByHost/test.plist.journal";

// A store with one job and no history yet; its path.
std::string storeWithOneJob(const testing::TempRoot& root) {
  const std::string file = root.at(kStore);
  Preferences writer(file);
  writer.setValue("Scheduled Jobs", Value(Array{Value(Dictionary{{"id", "a"}, {"name", "A"}})}));
  writer.setValue("Job History", Value(Array{}));
  EXPECT_TRUE(writer.synchronize());
  return file;
}

// What a runner appends for the job's run `run`: its end date and an entry.
JournalEdit runRecord(int run) {
  JournalEdit edit;
  edit.entryChanges.push_back(
      {"Scheduled Jobs", "a", Dictionary{{"lastRunEndDate", Value(Date{100.0 * run})}}, {}});
  edit.appends.push_back(
      {"Job History", Array{Value(Dictionary{{"Date", Value(Date{100.0 * run})},
                                             {"Message", "run " + std::to_string(run)}})}});
  return edit;
}

// The history's messages a fresh reader finds in the store and journal
// `state` left on the disk.
std::vector<std::string> runsIn(const testing::TempRoot& root, const JournalDisk::State& state) {
  root.writeFile(kStore, state.store, 0644);
  if (state.journal.empty()) {
    unlink(root.at(kJournal).c_str());
  } else {
    root.writeFile(kJournal, state.journal, 0644);
  }
  Preferences reader(root.at(kStore));
  std::vector<std::string> runs;
  if (std::optional<Value> history = reader.copyValue("Job History"))
    for (const Value& entry : history->array())
      runs.push_back(entry.dictionary().find("Message")->string());
  return runs;
}

// The store and journal on the disk now.
JournalDisk::State onTheDisk(const testing::TempRoot& root) {
  JournalDisk& disk = journalDisk();
  std::lock_guard<std::mutex> guard(disk.mutex);
  struct stat store {}, journal {};
  stat(root.at(kStore).c_str(), &store);
  stat(root.at(kJournal).c_str(), &journal);
  return {disk.flushed[store.st_ino], disk.flushed[journal.st_ino]};
}

TEST(PreferencesDurabilityTest, TemporaryFileIsSyncedBeforeItReplacesTheStoreAndTheFolderAfter) {
  testing::TempRoot root;
  std::string file = root.at("/Library/Preferences/ByHost/test.plist");
  std::string folder = file.substr(0, file.rfind('/'));
  for (int write = 0; write < 2; ++write) {  // creating the store, then replacing it
    SCOPED_TRACE(write);
    calls().clear();
    Preferences prefs(file);
    prefs.setValue("k", Value(write));
    ASSERT_TRUE(prefs.synchronize());

    size_t rename = 0;
    while (rename < calls().size() && calls()[rename].rfind("rename ", 0) != 0) ++rename;
    ASSERT_LT(rename, calls().size()) << "no rename";
    std::string move = calls()[rename].substr(7);
    std::string temporary = move.substr(0, move.find(' '));
    EXPECT_EQ(move.substr(move.find(' ') + 1), file);
    ASSERT_GT(rename, 0u);
    EXPECT_EQ(calls()[rename - 1], "fsync " + temporary) << "synced just before the rename";
    ASSERT_LT(rename + 1, calls().size());
    EXPECT_EQ(calls()[rename + 1], "fsync " + folder);
  }
}

// Runs recorded one after another, as a runner records them (each record
// appended while the next job starts, its flush in the background): a
// record is never written while the one before is not on the disk, the
// last is on it once the runner has waited, and the journal as any flush
// left it gives a fresh reader every run flushed by then, whole.
TEST(PreferencesDurabilityTest, EachRunsRecordIsOnTheDiskBeforeTheNextIsWritten) {
  journalDisk().reset();
  testing::TempRoot root;
  const std::string file = storeWithOneJob(root);
  constexpr int kRuns = 6;
  Preferences runner(file);
  for (int run = 1; run <= kRuns; ++run) ASSERT_TRUE(runner.appendToJournal(runRecord(run)));
  runner.waitForJournalFlush();

  JournalDisk& disk = journalDisk();
  std::vector<std::string> states;
  {
    std::lock_guard<std::mutex> guard(disk.mutex);
    EXPECT_EQ(disk.writesOverUnflushed, std::vector<std::string>{})
        << "records written while the one before was not on the disk";
    states = disk.afterEachFlush;
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), root.readFile("/Library/Preferences/ByHost/test.plist.journal"))
      << "the last record is on the disk once the runner waited";

  // The power lost after each flush: the journal as that flush left it.
  size_t previous = 0;
  for (const std::string& state : states) {
    root.writeFile("/Library/Preferences/ByHost/test.plist.journal", state, 0644);
    Preferences reader(file);
    std::optional<Value> history = reader.copyValue("Job History");
    std::optional<Value> jobs = reader.copyValue("Scheduled Jobs");
    ASSERT_TRUE(history && jobs);
    const size_t runs = history->array().size();
    EXPECT_TRUE(runs == previous || runs == previous + 1) << "one record a flush";
    previous = runs;
    const Value* end = jobs->array()[0].dictionary().find("lastRunEndDate");
    if (runs == 0) {
      EXPECT_EQ(end, nullptr);
    } else {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(*end, Value(Date{100.0 * static_cast<double>(runs)}));
      EXPECT_EQ(history->array().back().dictionary().find("Message")->string(),
                "run " + std::to_string(runs));
    }
  }
  EXPECT_EQ(previous, static_cast<size_t>(kRuns)) << "every finished run on the disk";
}

// A disk error fails the flush of run 1's record: the runner learns of it
// at its next append or wait, says so once, and writes the store whole
// (taking the journal in) before run 2's record is written; when that write
// fails too, the wait says the record may not be on the disk, and the next
// append writes the store whole first.
TEST(PreferencesDurabilityTest, ARecordWhoseFlushFailedIsWrittenWholeBeforeTheNext) {
  struct Case {
    const char* name;
    bool waitFirst;    ///< the runner waits for run 1's flush before it appends run 2
    int failingSyncs;  ///< of the store's whole writes after the failed flush
  };
  for (const Case& c : {Case{"appended after", false, 0}, Case{"waited for", true, 0},
                        Case{"the whole write failing once", true, 1}}) {
    SCOPED_TRACE(c.name);
    journalDisk().reset();
    testing::TempRoot root;
    const std::string file = storeWithOneJob(root);
    std::vector<std::string> lines;
    setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    JournalDisk& disk = journalDisk();
    disk.storePath = root.at(kStore);
    disk.failingFlushes = 1;

    Preferences runner(file);
    ASSERT_TRUE(runner.appendToJournal(runRecord(1)));
    disk.failingSyncs = c.failingSyncs;
    if (c.waitFirst) {
      EXPECT_EQ(runner.waitForJournalFlush(), c.failingSyncs == 0) << "on the disk";
    }
    ASSERT_TRUE(runner.appendToJournal(runRecord(2)));
    EXPECT_TRUE(runner.waitForJournalFlush());
    setLogSinkForTesting(nullptr);

    const JournalDisk::State last = onTheDisk(root);
    std::vector<JournalDisk::State> written;
    {
      std::lock_guard<std::mutex> guard(disk.mutex);
      disk.storePath.clear();
      written = disk.beforeEachWrite;
    }
    ASSERT_EQ(written.size(), 2u) << "a write of each record";
    EXPECT_EQ(runsIn(root, written[1]), std::vector<std::string>{"run 1"})
        << "run 1 on the disk before run 2's record is written";
    EXPECT_EQ(runsIn(root, last), (std::vector<std::string>{"run 1", "run 2"}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("may not be on the disk") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace tolvern
