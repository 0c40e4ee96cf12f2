/*
 * Checks the process-table readers and parsers on small trees written into a temporary root and on
 * the machine's own /proc. For the trees, statLine and statusText build the file texts, addProcess
 * stores them under the process id, and the readers are pointed at procRoot(). The later tests on
 * the real /proc fork children and hold them still, paused or stopped, while they read; such a
 * child must be let go and reaped before its test ends.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

// A stat line as the kernel writes it, with the fields the parser reads.
std::string statLine(pid_t pid, const std::string& comm, char state, pid_t parent,
                     uint64_t start) {
  // The name goes in unescaped, so one that holds ")" gives an ambiguous line: process 102 named
  // "a) b" starts "102 (a) b) S 1".
  std::string line = std::to_string(pid) + " (" + comm + ") " + state + " " +
                     std::to_string(parent);
  // Fields 5 to 21, then the start time (22) and a few more.
  for (int field = 5; field <= 21; ++field) line += " " + std::to_string(field);
  // Each filler above holds its own field number, so a reader one column early would return 21
  // instead of the start time.
  line += " " + std::to_string(start) + " 4096 100 18446744073709551615\n";
  return line;
}

// The effective id fills the last three columns of the Uid line, so this text cannot tell them
// apart; the UidLine test does, with four different values.
std::string statusText(const std::string& name, uid_t real, uid_t effective) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
         std::to_string(real) + "\t" + std::to_string(effective) + "\t" +
         std::to_string(effective) + "\t" + std::to_string(effective) + "\nGid:\t0\t0\t0\t0\n";
}

class ProcessTableFixture : public ::testing::Test {
 protected:
  void addProcess(pid_t pid, const std::string& comm, pid_t parent, uint64_t start,
                  uid_t real = 0, uid_t effective = 0, char state = 'S') {
    std::string dir = "/proc/" + std::to_string(pid);
    root_.writeFile(dir + "/stat", statLine(pid, comm, state, parent, start));
    root_.writeFile(dir + "/status", statusText(comm, real, effective));
  }
  std::string procRoot() const { return root_.at("/proc"); }
  TempRoot root_;
};

TEST_F(ProcessTableFixture, NewestFirstByStartTimeThenPid) {
  // Processes 42 and 7 share start time 1000, so the higher id comes first. Process 500 still
  // sorts after 300, since start time 10 is older than 900: the id only breaks ties.
  addProcess(1, "systemd", 0, 5);
  addProcess(300, "TolvernTool", 1, 900);
  addProcess(42, "sh", 300, 1000);
  addProcess(7, "late", 1, 1000);
  addProcess(500, "early", 1, 10);
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot());
  ASSERT_TRUE(table);
  std::vector<pid_t> order;
  for (const ProcessRecord& record : *table) order.push_back(record.pid);
  EXPECT_EQ(order, (std::vector<pid_t>{42, 7, 300, 500, 1}));
}

TEST_F(ProcessTableFixture, CommandNamesEndAtTheLastParenthesis) {
  const std::string names[] = {"plain", "with space", "a) b", "((x))", ") (", ""};
  pid_t pid = 100;
  for (const std::string& name : names) {
    // The id doubles as the start time, so the table lists the names in reverse; the loop below
    // finds each expected name by pid - 100 instead of by position.
    addProcess(pid, name, 1, static_cast<uint64_t>(pid));
    ++pid;
  }
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot());
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), std::size(names));
  for (const ProcessRecord& record : *table) {
    EXPECT_EQ(record.commandName, names[record.pid - 100]);
    EXPECT_EQ(record.parentPid, 1) << record.commandName;
    EXPECT_EQ(record.state, 'S');
  }
}

TEST_F(ProcessTableFixture, FieldsAndUidsAreRead) {
  addProcess(77, "job", 12, 3456, 1000, 0, 'T');
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot());
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 1u);
  const ProcessRecord& record = table->front();
  EXPECT_EQ(record.pid, 77);
  EXPECT_EQ(record.parentPid, 12);
  EXPECT_EQ(record.commandName, "job");
  EXPECT_EQ(record.realUid, 1000u);
  EXPECT_EQ(record.effectiveUid, 0u);
  EXPECT_EQ(record.startTime, 3456u);
  EXPECT_EQ(record.state, 'T');
}

// Processes that end during the scan leave directories without files, or
// files that read empty; other entries of /proc are not processes.
TEST_F(ProcessTableFixture, VanishedProcessesAndOtherEntriesAreSkipped) {
  addProcess(10, "alive", 1, 100);
  root_.makeDirs("/proc/11");                                      // gone: no files
  root_.writeFile("/proc/12/stat", statLine(12, "half", 'S', 1, 5));  // gone before status
  root_.writeFile("/proc/13/stat", "");
  root_.writeFile("/proc/13/status", "");
  // Despite its name this process is listed: its stat file says 14, as its directory does. Process
  // 15 is the mismatch, since its stat file says 99.
  addProcess(14, "mismatch", 1, 100);
  root_.writeFile("/proc/15/stat", statLine(99, "other", 'S', 1, 5));  // id reused oddly
  root_.writeFile("/proc/15/status", statusText("other", 0, 0));
  // This repeats process 10 under a name that is no number; if it were read, 10 would be listed
  // twice and the comparison below would fail.
  root_.writeFile("/proc/self/stat", statLine(10, "alive", 'S', 1, 100));
  root_.makeDirs("/proc/sys");
  root_.writeFile("/proc/uptime", "1.0 1.0\n");
  root_.makeDirs("/proc/0012x");
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot());
  ASSERT_TRUE(table);
  std::vector<pid_t> pids;
  for (const ProcessRecord& record : *table) pids.push_back(record.pid);
  // Both survivors have start time 100; sorting keeps the tie order out of this test.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 14}));
}

// The links need the stat file alone and come in the table's order; what
// the full table skips, they skip too.
TEST_F(ProcessTableFixture, LinksComeFromTheStatFileAlone) {
  addProcess(1, "init", 0, 5);
  addProcess(40, "job", 1, 700, 0, 0, 'T');
  // Process 41 has no status file and must still get a link, while the full table drops process 12
  // above for the same lack.
  root_.writeFile("/proc/41/stat", statLine(41, "no status", 'S', 40, 800));
  root_.makeDirs("/proc/42");
  root_.writeFile("/proc/43/stat", statLine(99, "other", 'S', 1, 5));
  // The line ends at field 6, so there is no start time in field 22 and no link for process 44.
  root_.writeFile("/proc/44/stat", "44 (short) S 1 2 3\n");
  root_.makeDirs("/proc/sys");
  std::optional<std::vector<ProcessLink>> links = readProcessLinks(procRoot());
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[0].pid, 41);
  EXPECT_EQ((*links)[0].parentPid, 40);
  EXPECT_EQ((*links)[0].startTime, 800u);
  EXPECT_EQ((*links)[1].pid, 40);
  EXPECT_EQ((*links)[1].state, 'T');
  EXPECT_EQ((*links)[2].pid, 1);
  EXPECT_EQ(readProcessLink(procRoot(), 41)->parentPid, 40);
  EXPECT_FALSE(readProcessLink(procRoot(), 42));
  EXPECT_FALSE(readProcessLink(procRoot(), 43)) << "the file names another process";
  std::string error;
  EXPECT_FALSE(readProcessLinks(root_.at("/no-proc"), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(ProcessTableFixture, FilterByEffectiveUid) {
  // Process 20 has only its real id equal to 1000 and must be left out; process 21 has only its
  // effective id equal to 1000 and must stay.
  addProcess(20, "root-owned", 1, 1, 1000, 0);
  addProcess(21, "user", 1, 2, 0, 1000);
  addProcess(22, "user-too", 1, 3, 1000, 1000);
  std::optional<std::vector<ProcessRecord>> table =
      readProcessTable(procRoot(), ProcessFilter{.effectiveUid = 1000});
  ASSERT_TRUE(table);
  std::vector<pid_t> pids;
  for (const ProcessRecord& record : *table) pids.push_back(record.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{22, 21}));
}

TEST_F(ProcessTableFixture, UnreadableRootIsAnError) {
  std::string error;
  EXPECT_FALSE(readProcessTable(root_.at("/no-proc"), {}, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(ProcStatParse, MalformedLinesAreRejected) {
  // The three long lines run to field 23, past the start time, so each has a single defect to fail
  // on: the process id, the parent id or the two-letter state.
  const char* bad[] = {
      "",
      "12 no-parenthesis S 1",
      "12 (x",
      "x (name) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
      "12 (name) S 1 2 3",                                            // too short
      "12 (name) S one 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
      "12 (name) SS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
  };
  for (const char* line : bad) {
    ProcessRecord record;
    EXPECT_FALSE(parseProcStat(line, &record)) << line;
  }
  ProcessRecord record;
  EXPECT_TRUE(parseProcStat(statLine(5, "ok", 'R', 1, 9), &record));
  EXPECT_EQ(record.startTime, 9u);
}

TEST(ProcStatusParse, UidLine) {
  ProcessRecord record;
  EXPECT_TRUE(parseProcStatusUids("Name:\tx\nUid:\t1\t2\t3\t4\n", &record));
  EXPECT_EQ(record.realUid, 1u);
  EXPECT_EQ(record.effectiveUid, 2u);
  EXPECT_FALSE(parseProcStatusUids("Name:\tx\n", &record));
  EXPECT_FALSE(parseProcStatusUids("Uid:\t1\n", &record));
  EXPECT_FALSE(parseProcStatusUids("Uid:\tx\t2\n", &record));
}

TEST(ProcessTableReal, ListsThisProcessAsItIs) {
  std::optional<std::vector<ProcessRecord>> table = readProcessTable("/proc");
  ASSERT_TRUE(table);
  auto self = std::find_if(table->begin(), table->end(),
                           [](const ProcessRecord& r) { return r.pid == getpid(); });
  ASSERT_NE(self, table->end());
  EXPECT_EQ(self->parentPid, getppid());
  EXPECT_EQ(self->realUid, getuid());
  EXPECT_EQ(self->effectiveUid, geteuid());
  // The name has 18 characters and the kernel keeps 15, so "process_table_t" is expected; the test
  // binary has to keep its name for this to hold.
  EXPECT_EQ(self->commandName, std::string("process_table_test").substr(0, 15));
  EXPECT_EQ(self->state, 'R');
  auto init = std::find_if(table->begin(), table->end(),
                           [](const ProcessRecord& r) { return r.pid == 1; });
  ASSERT_NE(init, table->end());
  EXPECT_EQ(init->parentPid, 0);
  for (size_t i = 1; i < table->size(); ++i) {
    EXPECT_GE((*table)[i - 1].startTime, (*table)[i].startTime) << "newest first";
  }
  std::optional<ProcessRecord> one = readProcessRecord("/proc", getpid());
  ASSERT_TRUE(one);
  // A process keeps its start time for life, so two separate reads must agree on it.
  EXPECT_EQ(one->startTime, self->startTime);
}

// Any process may name itself; a name that imitates the fields after it must
// not shift them.
TEST(ProcessTableReal, SelfChosenCommandNamesAreReadWhole) {
  // The second name makes the line read "(x) Z 1 2 3) S ...", so a parser that stopped at the
  // first ")" would report state Z and parent 1. All four names fit in 15 bytes, so none is cut.
  const char* names[] = {"a) b (c", "x) Z 1 2 3", "new\nline) R", ") )"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_NAME, name);
      close(ready[0]);
      close(ready[1]);  // tells the parent the name is set
      pause();
      _exit(0);
    }
    // The read below returns 0 only once every write end is closed. If the parent kept its own
    // copy open, it would wait forever, as the child writes nothing.
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 0);
    close(ready[0]);
    std::optional<ProcessRecord> record = readProcessRecord("/proc", child);
    // The child is killed and reaped before the assertions, because a failing ASSERT_TRUE returns
    // at once and would leave it paused.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->commandName, std::string(name).substr(0, 15));
    EXPECT_EQ(record->parentPid, getpid());
    EXPECT_EQ(record->effectiveUid, geteuid());
  }
}

// The parent of a vfork() sleeps in the kernel until its child has exec'd
// or ended; a process stopped or asleep elsewhere is no such parent.
TEST(ProcessTableReal, AParentWaitingForItsVforkChildIsSeenAsSuch) {
  // The vfork() needs a process of its own: the caller is suspended until its child execs or ends,
  // and the test must stay free to look on.
  pid_t parent = fork();
  if (parent == 0) {
    pid_t child = vfork();
    if (child == 0) {
      // Stopping before any exec or exit keeps the parent suspended for as long as the checks
      // need.
      kill(getpid(), SIGSTOP);
      _exit(0);
    }
    _exit(child > 0 ? 0 : 1);
  }
  ASSERT_GT(parent, 0);
  pid_t child = 0;
  // Polls up to 2000 times, 5 ms apart, so about ten seconds of sleep at most, until the parent
  // shows 'D' and a child of it shows 'T'.
  for (int i = 0; i < 2000 && !child; ++i) {
    std::optional<ProcessRecord> record = readProcessRecord("/proc", parent);
    std::optional<std::vector<ProcessRecord>> table = readProcessTable("/proc");
    if (record && record->state == 'D' && table) {
      for (const ProcessRecord& r : *table)
        if (r.parentPid == parent && r.state == 'T') child = r.pid;
    }
    if (!child) usleep(5000);
  }
  ASSERT_NE(child, 0) << "the vfork child stopped before its exec";
  EXPECT_TRUE(waitsForVforkChild("/proc", parent));
  EXPECT_FALSE(waitsForVforkChild("/proc", child)) << "stopped";
  EXPECT_FALSE(waitsForVforkChild("/proc", getppid())) << "waiting for its child to end";
  EXPECT_FALSE(waitsForVforkChild("/proc", 999999999)) << "no such process";
  // Once continued, the child exits, which releases the parent to exit with 0; without this signal
  // the waitpid() below would not return.
  kill(child, SIGCONT);
  int status = -1;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tolvern
