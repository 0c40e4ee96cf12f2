#include "platform/process_queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/run_loop.h"
#include "platform/task.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

ProcessRecord record(pid_t pid, pid_t parent) {
  ProcessRecord r;
  r.pid = pid;
  r.parentPid = parent;
  return r;
}

TEST(DescendantPids, BreadthFirstInSnapshotOrder) {
  struct Case {
    const char* what;
    std::vector<ProcessRecord> snapshot;
    pid_t root;
    std::vector<pid_t> expected;
  };
  const Case cases[] = {
      {"no children", {record(10, 1), record(11, 1)}, 10, {}},
      {"chain of three",
       {record(13, 12), record(12, 11), record(11, 10), record(10, 1)},
       10,
       {11, 12, 13}},
      {"grandchildren grouped by parent in the parents' order",
       {record(20, 10), record(21, 10), record(30, 21), record(31, 20), record(32, 21),
        record(40, 31)},
       10,
       {20, 21, 31, 30, 32, 40}},
      {"the root itself and unrelated processes are left out",
       {record(10, 1), record(11, 10), record(50, 1), record(51, 50)},
       10,
       {11}},
      // A snapshot filtered by user lacks the other user's process, so what
      // hangs below it has no path to the root.
      {"a subtree below a missing process is not reached",
       {record(11, 10), record(13, 12), record(14, 13)},
       10,
       {11}},
      {"a cycle in a torn snapshot ends the walk", {record(11, 10), record(10, 11)}, 10, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(descendantPids(c.root, c.snapshot), c.expected);
  }
}

// A /proc fixture with the files the table reader needs.
class FixtureProc {
 public:
  FixtureProc() {
    root_.makeDirs("/proc");
    setProcRootForTesting(root_.at("/proc"));
  }
  ~FixtureProc() { setProcRootForTesting("/proc"); }
  void add(pid_t pid, pid_t parent, uid_t euid, uint64_t start, char state = 'S') {
    std::string dir = "/proc/" + std::to_string(pid);
    root_.writeFile(dir + "/stat", statText(pid, parent, start, state));
    root_.writeFile(dir + "/status", "Uid:\t" + std::to_string(euid) + "\t" +
                                         std::to_string(euid) + "\t0\t0\n");
  }
  /// add(), with the process appearing at once, whole, to a reader.
  void addAtOnce(pid_t pid, pid_t parent, uid_t euid, uint64_t start) {
    root_.makeDirs("/proc/.new");
    root_.writeFile("/proc/.new/stat", statText(pid, parent, start, 'S'));
    root_.writeFile("/proc/.new/status", "Uid:\t" + std::to_string(euid) + "\t" +
                                             std::to_string(euid) + "\t0\t0\n");
    rename(root_.at("/proc/.new").c_str(), root_.at("/proc/" + std::to_string(pid)).c_str());
  }
  /// Gives a process of the fixture another state, at once for a reader.
  void setState(pid_t pid, pid_t parent, uint64_t start, char state) {
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    root_.writeFile(stat + ".new", statText(pid, parent, start, state));
    rename(root_.at(stat + ".new").c_str(), root_.at(stat).c_str());
  }
  TempRoot& root() { return root_; }

 private:
  static std::string statText(pid_t pid, pid_t parent, uint64_t start, char state) {
    std::string stat = std::to_string(pid) + " (p) " + state + " " + std::to_string(parent);
    for (int field = 5; field <= 21; ++field) stat += " 0";
    return stat + " " + std::to_string(start) + " 0\n";
  }

  TempRoot root_;
};

TEST(CopySysctlData, QueriesAndTheirFailures) {
  FixtureProc proc;
  proc.add(1, 0, 0, 1);
  proc.add(100, 1, 1000, 50);
  proc.add(101, 100, 0, 60);
  struct Case {
    const char* what;
    std::vector<int> name;
    std::optional<std::vector<pid_t>> expected;
    const char* message;
  };
  const Case cases[] = {
      {"all", {kCtlKern, kKernProc, kKernProcAll, 0}, std::vector<pid_t>{101, 100, 1}, ""},
      {"by effective uid 0", {kCtlKern, kKernProc, kKernProcUid, 0}, std::vector<pid_t>{101, 1}, ""},
      {"by effective uid 1000", {kCtlKern, kKernProc, kKernProcUid, 1000}, std::vector<pid_t>{100}, ""},
      {"nobody's processes", {kCtlKern, kKernProc, kKernProcUid, 4242}, std::nullopt,
       "No info found for pid\n"},
      {"unknown query", {kCtlKern, kKernProc, 99, 0}, std::nullopt,
       "Failed to get size: Invalid argument\n"},
      {"short name", {kCtlKern, kKernProc}, std::nullopt, "Failed to get size: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t count = 0;
    ::testing::internal::CaptureStderr();
    auto table = copySysctlData(c.name.data(), static_cast<unsigned>(c.name.size()), &count);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message);
    ASSERT_EQ(table.has_value(), c.expected.has_value());
    if (!table) continue;
    std::vector<pid_t> pids;
    for (const ProcessRecord& r : *table) pids.push_back(r.pid);
    EXPECT_EQ(pids, *c.expected);
    EXPECT_EQ(count, pids.size());
  }
}

// The walk reads each process's stat file and, for the processes it
// reaches, the user: another user's process hides its whole subtree.
TEST(ChildProcessPids, OnlyTheCallersOwnProcessesAndWhatHangsBelowThem) {
  Task task;
  task.setLaunchPath("/bin/sleep");
  task.setArguments({"30"});
  ASSERT_TRUE(task.launch());
  pid_t top = task.processIdentifier();
  const uid_t self = getuid(), other = self + 1000;
  {
    FixtureProc proc;
    proc.add(1, 0, 0, 1);
    proc.add(top, 1, self, 10);
    proc.add(900, top, self, 20);
    proc.add(901, top, other, 21);
    proc.add(902, 901, self, 30);  // below another user's process
    proc.add(903, 900, self, 31);
    proc.add(904, top, self, 22);
    proc.add(905, 1, self, 23);    // not below the task
    std::optional<std::vector<pid_t>> list = ORVNChildProcessPIDs(task);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<pid_t>{904, 900, 903}));
  }
  task.sendSignal(SIGKILL);
  task.waitUntilExit();
}

TEST(CopySysctlData, UnreadableTableFailsWithTheSizeMessage) {
  setProcRootForTesting("/nonexistent-proc");
  const int name[4] = {kCtlKern, kKernProc, kKernProcAll, 0};
  ::testing::internal::CaptureStderr();
  auto table = copySysctlData(name, 4);
  std::string err = ::testing::internal::GetCapturedStderr();
  setProcRootForTesting("/proc");
  EXPECT_FALSE(table);
  EXPECT_EQ(err, "Failed to get size: No such file or directory\n");
}

// --- Real process trees ---------------------------------------------------------

char stateOf(pid_t pid) {
  std::optional<ProcessRecord> r = readProcessRecord("/proc", pid);
  return r ? r->state : '-';
}

// Polls `condition` for up to 5 seconds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    usleep(10000);
  }
  return condition();
}

class ProcessTreeTest : public ::testing::Test {
 protected:
  // Orphans of the trees come to this process, so the test can reap them
  // instead of leaving them to an init that may not.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  bool start(const std::string& script) {
    task_.setLaunchPath("/bin/sh");
    task_.setArguments({"-c", script});
    return task_.launch();
  }
  std::vector<pid_t> descendants() { return ORVNChildProcessPIDs(task_).value_or(std::vector<pid_t>{}); }

  // Kills the whole tree and reaps the task, whatever the test left behind.
  void TearDown() override {
    if (task_.isRunning()) {
      suspendProcessTree(task_);
      signalDescendants(task_, SIGKILL);
      task_.sendSignal(SIGKILL);
      for (int i = 0; i < 100 && task_.isRunning(); ++i) mainRunLoop().runOnce(0.05);
    }
    if (auto all = readProcessTable("/proc")) {
      for (pid_t pid : descendantPids(getpid(), *all)) kill(pid, SIGKILL);
    }
    for (int i = 0; i < 200; ++i) {
      pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0) break;
      if (reaped == 0) usleep(10000);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  Task task_;
};

TEST_F(ProcessTreeTest, TaskWithoutChildrenHasAnEmptyListNotNone) {
  task_.setLaunchPath("/bin/sleep");
  task_.setArguments({"30"});
  ASSERT_TRUE(task_.launch());
  std::optional<std::vector<pid_t>> list = ORVNChildProcessPIDs(task_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ProcessTreeTest, ChildGrandchildAndGreatGrandchildInThatOrder) {
  // Each level runs a second command after the first so the shell forks
  // instead of replacing itself.
  ASSERT_TRUE(start("sh -c 'sh -c \"sleep 30; :\"; :'; :"));
  ASSERT_TRUE(eventually([&] { return descendants().size() == 3; }));
  std::vector<pid_t> list = descendants();
  std::optional<ProcessRecord> child = readProcessRecord("/proc", list[0]);
  std::optional<ProcessRecord> grandchild = readProcessRecord("/proc", list[1]);
  std::optional<ProcessRecord> greatGrandchild = readProcessRecord("/proc", list[2]);
  ASSERT_TRUE(child && grandchild && greatGrandchild);
  EXPECT_EQ(child->parentPid, task_.processIdentifier());
  EXPECT_EQ(grandchild->parentPid, child->pid);
  EXPECT_EQ(greatGrandchild->parentPid, grandchild->pid);
  EXPECT_EQ(greatGrandchild->commandName, "sleep");
}

TEST_F(ProcessTreeTest, DescendantOfAnotherUserIsNotListed) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  std::string script = "sleep 30 & /usr/bin/setpriv --reuid=" + std::to_string(user->uid) +
                       " --regid=" + std::to_string(user->gid) +
                       " --clear-groups /bin/sh -c 'sleep 30; :' & wait";
  ASSERT_TRUE(start(script));
  // Two children: our sleep and the other user's shell (with its sleep).
  ASSERT_TRUE(eventually([&] {
    auto all = readProcessTable("/proc");
    if (!all) return false;
    return descendantPids(task_.processIdentifier(), *all).size() >= 3;
  }));
  std::vector<pid_t> list = descendants();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(readProcessRecord("/proc", list[0])->commandName, "sleep");
  EXPECT_EQ(readProcessRecord("/proc", list[0])->effectiveUid, 0u);
  // Clean up the other user's processes, which our walk does not see.
  auto all = readProcessTable("/proc");
  ASSERT_TRUE(all);
  for (pid_t pid : descendantPids(task_.processIdentifier(), *all)) kill(pid, SIGKILL);
}

TEST_F(ProcessTreeTest, OrphansOfAnEndedScriptAreNoLongerFound) {
  TempRoot root;
  std::string out = root.path() + "/pid";
  UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  task_.setStandardOutput(fd.get());
  ASSERT_TRUE(start("sleep 30 & echo $!"));
  for (int i = 0; i < 100 && task_.isRunning(); ++i) mainRunLoop().runOnce(0.05);
  ASSERT_FALSE(task_.isRunning());
  std::ifstream in(out);
  pid_t orphan = 0;
  in >> orphan;
  ASSERT_GT(orphan, 0);
  EXPECT_NE(stateOf(orphan), '-') << "the orphan still runs";
  std::optional<std::vector<pid_t>> list = ORVNChildProcessPIDs(task_);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::find(list->begin(), list->end(), orphan), list->end());
  kill(orphan, SIGKILL);
}

// A job that forks in a loop must be stopped whole: every process in state
// T, and no new process appearing while it is held.
TEST_F(ProcessTreeTest, ForkingTreeIsStoppedWholeAndContinued) {
  ASSERT_TRUE(start("while :; do sh -c 'sleep 30; :' & sleep 0.005; done"));
  ASSERT_TRUE(eventually([&] { return descendants().size() >= 10; }));

  bool whole = false;
  std::optional<std::vector<pid_t>> stopped = suspendProcessTree(task_, 5.0, &whole);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(whole);
  std::vector<pid_t> tree = descendants();
  tree.push_back(task_.processIdentifier());
  // A child that ended just before its parent stopped stays a zombie; a
  // shell caught between its vfork and its child's exec waits for the child.
  auto held = [](pid_t pid) {
    char state = stateOf(pid);
    return state == 'T' || state == 'Z' || (state == 'D' && waitsForVforkChild("/proc", pid));
  };
  for (pid_t pid : tree) EXPECT_TRUE(held(pid)) << "process " << pid << " " << stateOf(pid);

  usleep(200000);
  std::vector<pid_t> later = descendants();
  EXPECT_EQ(std::set<pid_t>(later.begin(), later.end()).size() + 1, tree.size())
      << "nothing new was started while the tree was held";
  for (pid_t pid : later) EXPECT_TRUE(held(pid)) << "process " << pid << " " << stateOf(pid);

  std::optional<std::vector<pid_t>> continued = resumeProcessTree(task_);
  ASSERT_TRUE(continued);
  for (pid_t pid : tree) {
    EXPECT_TRUE(eventually([&] { return stateOf(pid) != 'T'; })) << "process " << pid;
  }
  EXPECT_NE(stateOf(task_.processIdentifier()), 'T');
  EXPECT_TRUE(eventually([&] { return descendants().size() > later.size(); }))
      << "the loop goes on forking once continued";
}

// A process that forks while its tree is being stopped may show its child
// only once it has stopped itself. The fixture table shows the job's
// grandchild only after its child shows as stopped, later than every round
// of stopping found something new: only the walk made after everything
// found has stopped can catch it. Its processes are real ones of this test,
// so the signals reach nothing else.
TEST_F(ProcessTreeTest, WalksOnceMoreAfterEverythingFoundHasStopped) {
  task_.setLaunchPath("/bin/sleep");
  task_.setArguments({"30"});
  ASSERT_TRUE(task_.launch());
  Task child, grandchild;
  for (Task* t : {&child, &grandchild}) {
    t->setLaunchPath("/bin/sleep");
    t->setArguments({"30"});
    ASSERT_TRUE(t->launch());
  }
  pid_t job = task_.processIdentifier(), c = child.processIdentifier(),
        g = grandchild.processIdentifier();
  FixtureProc proc;
  proc.add(job, getpid(), getuid(), 10, 'T');
  proc.add(c, job, getuid(), 11);
  std::thread forker([&] {
    if (!eventually([&] { return stateOf(c) == 'T'; })) return;
    usleep(300000);
    proc.addAtOnce(g, c, getuid(), 12);
    proc.setState(c, job, 11, 'T');
    if (eventually([&] { return stateOf(g) == 'T'; })) proc.setState(g, c, 12, 'T');
  });
  bool whole = false;
  std::optional<std::vector<pid_t>> stopped = suspendProcessTree(task_, 5.0, &whole);
  forker.join();
  setProcRootForTesting("/proc");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (std::vector<pid_t>{c, g}));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(eventually([&] { return stateOf(g) == 'T'; })) << "the grandchild escaped";
  for (Task* t : {&child, &grandchild}) t->sendSignal(SIGKILL);
}

// A child that has not shown as stopped by the deadline (a machine too busy
// to let it run) may still be inside a fork: the stop says it is not known
// to be whole, and the next one stops what that fork brought.
TEST_F(ProcessTreeTest, AStopThatGaveUpWaitingIsNotWholeAndTheNextCatchesTheLateChild) {
  task_.setLaunchPath("/bin/sleep");
  task_.setArguments({"30"});
  ASSERT_TRUE(task_.launch());
  Task child, grandchild;
  for (Task* t : {&child, &grandchild}) {
    t->setLaunchPath("/bin/sleep");
    t->setArguments({"30"});
    ASSERT_TRUE(t->launch());
  }
  pid_t job = task_.processIdentifier(), c = child.processIdentifier(),
        g = grandchild.processIdentifier();
  FixtureProc proc;
  proc.add(job, getpid(), getuid(), 10, 'T');
  proc.add(c, job, getuid(), 11, 'R');
  bool whole = true;
  double started = clockSeconds(TimerClock::Monotonic);
  std::optional<std::vector<pid_t>> first = suspendProcessTree(task_, 0.3, &whole);
  EXPECT_GE(clockSeconds(TimerClock::Monotonic) - started, 0.3) << "it waited for the child";
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<pid_t>{c});
  EXPECT_FALSE(whole);

  // The fork ends after all: the child stops, its own child appears.
  proc.add(g, c, getuid(), 12, 'T');
  proc.setState(c, job, 11, 'T');
  std::optional<std::vector<pid_t>> second = suspendProcessTree(task_, 5.0, &whole);
  setProcRootForTesting("/proc");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<pid_t>{c, g}));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(eventually([&] { return stateOf(g) == 'T'; })) << "the late child was stopped";
  for (Task* t : {&child, &grandchild}) t->sendSignal(SIGKILL);
}

// A process asleep in the kernel ('D') holds the stop only as the parent of
// a vfork() whose child is still to exec: it runs nothing of its own before
// that child, stopped too, has. Asleep anywhere else it may be inside a fork.
TEST_F(ProcessTreeTest, AVforkParentCountsAsStoppedAnotherKernelSleepDoesNot) {
  task_.setLaunchPath("/bin/sleep");
  task_.setArguments({"30"});
  ASSERT_TRUE(task_.launch());
  Task child, grandchild;
  for (Task* t : {&child, &grandchild}) {
    t->setLaunchPath("/bin/sleep");
    t->setArguments({"30"});
    ASSERT_TRUE(t->launch());
  }
  pid_t job = task_.processIdentifier(), c = child.processIdentifier(),
        g = grandchild.processIdentifier();
  struct Case {
    const char* wchan;
    bool whole;
  };
  for (const Case& k : {Case{"kernel_clone", true}, Case{"io_schedule", false}}) {
    SCOPED_TRACE(k.wchan);
    FixtureProc proc;
    proc.add(job, getpid(), getuid(), 10, 'T');
    proc.add(c, job, getuid(), 11, 'D');
    proc.root().writeFile("/proc/" + std::to_string(c) + "/wchan", k.wchan);
    proc.add(g, c, getuid(), 12, 'T');
    bool whole = !k.whole;
    std::optional<std::vector<pid_t>> stopped = suspendProcessTree(task_, 0.3, &whole);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, (std::vector<pid_t>{c, g}));
    EXPECT_EQ(whole, k.whole);
  }
  for (Task* t : {&child, &grandchild}) t->sendSignal(SIGKILL);
}

// Without a readable table the walks give no list, and the task itself is
// still stopped and continued.
TEST_F(ProcessTreeTest, UnreadableTableGivesNoListButTheTaskIsStillHandled) {
  task_.setLaunchPath("/bin/sleep");
  task_.setArguments({"30"});
  ASSERT_TRUE(task_.launch());
  setProcRootForTesting("/nonexistent-proc");
  ::testing::internal::CaptureStderr();
  std::optional<std::vector<pid_t>> list = ORVNChildProcessPIDs(task_);
  std::optional<std::vector<pid_t>> stopped = suspendProcessTree(task_);
  std::string err = ::testing::internal::GetCapturedStderr();
  setProcRootForTesting("/proc");
  EXPECT_FALSE(list);
  EXPECT_FALSE(stopped);
  EXPECT_NE(err.find("Failed to get size: No such file or directory\n"), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return stateOf(task_.processIdentifier()) == 'T'; }));
  setProcRootForTesting("/nonexistent-proc");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(resumeProcessTree(task_));
  ::testing::internal::GetCapturedStderr();
  setProcRootForTesting("/proc");
  EXPECT_TRUE(eventually([&] { return stateOf(task_.processIdentifier()) != 'T'; }));
}

TEST_F(ProcessTreeTest, SignalDescendantsLeavesTheTaskAlone) {
  ASSERT_TRUE(start("sleep 30 & sleep 30 & wait; sleep 30"));
  ASSERT_TRUE(eventually([&] { return descendants().size() == 2; }));
  std::optional<std::vector<pid_t>> signalled = signalDescendants(task_, SIGTERM);
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->size(), 2u);
  // The shell's wait returns when both have ended; it then starts its last sleep.
  ASSERT_TRUE(eventually([&] {
    std::vector<pid_t> now = descendants();
    return now.size() == 1 && std::find(signalled->begin(), signalled->end(), now[0]) ==
                                  signalled->end();
  }));
  EXPECT_TRUE(task_.isRunning());
}

}  // namespace
}  // namespace tolvern
