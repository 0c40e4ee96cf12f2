/*
 * Tests daemon detection against a made-up /proc under a temporary root, then checks the same
 * readers against the real kernel. Fixture builds the installed tool, its link and the lock file;
 * add() writes one process, and places() hands the paths to the detection. Two sources for the
 * lock must be kept in step: holdLock() takes a real kernel lock, which a root caller is answered
 * from, while listLockSystemWide() writes the list that an ordinary caller reads. The ordinary
 * caller's view is simulated by a flag, so the lock file must still belong to user id 0 for its
 * passing cases.
 */
#include "daemon/daemon_detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/daemon_lock.h"
#include "platform/process_queries.h"
#include "daemon/tolvern_daemon.h"
#include "platform/process_table.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using testing::TempRoot;

constexpr char kTool[] = "/usr/sbin/TolvernTool";
constexpr char kToolLink[] = "/Library/Application Support/TolvernTool";

// How a fixture process stands to the daemon's lock file.
enum class LockFile { None, OpenOnly, Locked };

// One process to write into the fixture. Tests fill it by position, so the order of the fields
// matters. The two user ids are separate so that a set-user-ID run, real 1000 and effective 0, can
// be told from root's own.
struct Proc {
  pid_t pid;
  const char* name;
  pid_t parent;
  uid_t ruid;
  uid_t euid;
  std::string exe;  ///< under the root; empty: none
  LockFile lock;
};

// A temporary root holding the installed tool, the daemon's lock file and a
// /proc with the files the detection reads: stat, status, exe, fd/3 and
// fdinfo/3 (its lock as the kernel lists it), and the system's lock list.
class Fixture {
 public:
  Fixture() {
    root_.makeDirs("/proc");
    root_.makeDirs("/var/run");
    root_.writeFile(kTool, "tool\n", 04711);
    root_.writeFile("/tmp/TolvernTool", "tool\n", 0755);
    root_.makeDirs("/Library/Application Support");
    // The target is the path inside the temporary root; a bare /usr/sbin/TolvernTool would lead to
    // the machine's own file.
    symlink(root_.at(kTool).c_str(), root_.at(kToolLink).c_str());
    root_.writeFile(kDaemonLockFilePath, "", 0600);
  }

  // Takes the lock in the test process itself. An open file description lock also conflicts with
  // another open of the same file in the same process, so the detection can find it held without a
  // second process.
  void holdLock() { ASSERT_EQ(lock_.take(root_.at(kDaemonLockFilePath), nullptr), DaemonLock::Outcome::Taken); }

  void add(const Proc& p) {
    std::string dir = "/proc/" + std::to_string(p.pid);
    std::string stat = std::to_string(p.pid) + " (" + p.name + ") S " + std::to_string(p.parent);
    // The line so far holds fields 1 to 4: id, name, state and parent. Seventeen zeros fill fields
    // 5 to 21, so that the value added next lands in field 22, the start time. Process 300 thus
    // starts at tick 300.
    for (int field = 5; field <= 21; ++field) stat += " 0";
    stat += " " + std::to_string(p.pid) + " 0\n";
    root_.writeFile(dir + "/stat", stat);
    root_.writeFile(dir + "/status", "Name:\t" + std::string(p.name) + "\nUid:\t" +
                                         std::to_string(p.ruid) + "\t" + std::to_string(p.euid) +
                                         "\t0\t0\n");
    // For a replaced tool the link's text ends in " (deleted)" and points at nothing, as the
    // kernel shows it. Reading the link still works, while following it would fail.
    if (!p.exe.empty()) symlink(root_.at(p.exe).c_str(), root_.at(dir + "/exe").c_str());
    root_.makeDirs(dir + "/fd");
    root_.makeDirs(dir + "/fdinfo");
    // Without the lock file open there is no descriptor 3, and both folders stay empty.
    if (p.lock == LockFile::None) return;
    symlink(root_.at(kDaemonLockFilePath).c_str(), root_.at(dir + "/fd/3").c_str());
    std::string info = "pos:\t0\nflags:\t02100002\nmnt_id:\t32\n";
    // OpenOnly stops short of this line: the descriptor leads to the lock file, but its fdinfo
    // lists no lock.
    if (p.lock == LockFile::Locked) info += "lock:\t" + lockLine() + "\n";
    root_.writeFile(dir + "/fdinfo/3", info);
  }

  // As /proc/locks lists an open file description lock on the lock file.
  std::string lockLine() const {
    struct stat st;
    stat(root_.at(kDaemonLockFilePath).c_str(), &st);
    // The owner is -1 because such a lock belongs to an open file and not to a process. Device
    // numbers are in hexadecimal and the inode in decimal, so device 254:1 with inode 77 ends in
    // "fe:01:77 0 EOF".
    char line[128];
    snprintf(line, sizeof line, "1: OFDLCK ADVISORY  WRITE -1 %02x:%02x:%lu 0 EOF", major(st.st_dev),
             minor(st.st_dev), static_cast<unsigned long>(st.st_ino));
    return line;
  }

  void listLockSystemWide(bool held) {
    // The first entry is a POSIX lock, there so that the list is not empty when the daemon's lock
    // is free. substr(3) cuts "1: " off lockLine() so that its entry can be numbered 2.
    root_.writeFile("/proc/locks", "1: POSIX  ADVISORY  WRITE 812 00:19:4242 0 EOF\n" +
                                       (held ? "2: " + lockLine().substr(3) + "\n" : ""));
  }

  DaemonDetectionPlaces places(bool callerIsRoot) const {
    DaemonDetectionPlaces places;
    places.procRoot = root_.at("/proc");
    places.lockFilePath = root_.at(kDaemonLockFilePath);
    // Resolved at the time of the call, so a test that changes the tool's link must do so before
    // it asks for the places.
    places.toolPath = installedToolPath();
    places.callerIsRoot = callerIsRoot;
    return places;
  }

  const TempRoot& root() const { return root_; }

 private:
  TempRoot root_;
  // Declared after root_ and so destroyed first: the lock is let go before the temporary root
  // goes.
  DaemonLock lock_;
};

// Each case gives a process every mark of the daemon but one. A caller that
// is not root cannot see a root process's executable or open files, so the
// cases that differ only there pass for it (`passesForUser`).
TEST(IsServiceDaemon, OnlyTheDaemonTheServiceManagerStartedCounts) {
  const std::string tool = kTool;
  const std::string copy = "/tmp/TolvernTool";
  // The process that passes each check; the other cases depart from it.
  const Proc daemon = {300, "TolvernTool", 1, 0, 0, tool, LockFile::Locked};
  // whyNot is the text expected for the root caller and is empty where that caller passes. A copy
  // of the tool in /tmp, for example, fails for root on its executable but passes for a user,
  // whose checks end at the command name.
  struct Case {
    const char* what;
    pid_t pidFile;
    bool lockHeld;
    std::vector<Proc> procs;
    bool passes;
    const char* whyNot;
    bool passesForUser;
  } cases[] = {
      {"the daemon", 300, true, {daemon}, true, "", true},
      {"the daemon of a tool replaced since it started", 300, true,
       {{300, "TolvernTool", 1, 0, 0, tool + " (deleted)", LockFile::Locked}}, true, "", true},
      {"an ordinary user's orphan named TolvernTool, the service off", 0, false,
       {{300, "TolvernTool", 1, 1000, 1000, copy, LockFile::None}}, false, "names no process",
       false},
      {"that orphan under the id of a PID file left behind", 300, false,
       {{300, "TolvernTool", 1, 1000, 1000, copy, LockFile::None}}, false, "no daemon holds",
       false},
      {"that orphan under the PID file's id while a daemon holds the lock", 300, true,
       {{300, "TolvernTool", 1, 1000, 1000, copy, LockFile::None},
        {400, "TolvernTool", 1, 0, 0, tool, LockFile::Locked}},
       false, "does not run as root", false},
      {"an ordinary user's set-user-ID run (real uid 1000)", 300, true,
       {{300, "TolvernTool", 1, 1000, 0, tool, LockFile::Locked}}, false, "does not run as root",
       false},
      {"root's TolvernTool started by hand", 300, true,
       {{300, "TolvernTool", 400, 0, 0, tool, LockFile::Locked}, {400, "bash", 1, 0, 0, "", LockFile::None}},
       false, "not started by process 1", false},
      {"a copy of the tool elsewhere", 300, true,
       {{300, "TolvernTool", 1, 0, 0, copy, LockFile::Locked}}, false,
       "does not run the installed tool", true},
      {"another program", 300, true, {{300, "sleep", 1, 0, 0, tool, LockFile::Locked}}, false,
       "is not TolvernTool", false},
      {"the PID file's process without the lock file, another holding the lock", 300, true,
       {{300, "TolvernTool", 1, 0, 0, tool, LockFile::None},
        {301, "TolvernTool", 1, 0, 0, tool, LockFile::Locked}},
       false, "does not hold the daemon's lock", true},
      {"the PID file's process with the lock file open but no lock", 300, true,
       {{300, "TolvernTool", 1, 0, 0, tool, LockFile::OpenOnly},
        {301, "TolvernTool", 1, 0, 0, tool, LockFile::Locked}},
       false, "does not hold the daemon's lock", true},
      {"the PID file's process holding no lock that is held nowhere", 300, false,
       {{300, "TolvernTool", 1, 0, 0, tool, LockFile::None}}, false, "no daemon holds", false},
      {"the PID file's process gone", 999, true, {daemon}, false, "does not exist", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture;
    // Both lock sources get the same answer, so the root and the user run of a case differ only in
    // what the caller may look at.
    if (c.lockHeld) fixture.holdLock();
    fixture.listLockSystemWide(c.lockHeld);
    for (const Proc& p : c.procs) fixture.add(p);
    std::string whyNot;
    EXPECT_EQ(isServiceDaemon(c.pidFile, fixture.places(true), &whyNot), c.passes);
    EXPECT_THAT(whyNot, HasSubstr(c.whyNot));
    EXPECT_EQ(isServiceDaemon(c.pidFile, fixture.places(false), &whyNot), c.passesForUser)
        << "as an ordinary user sees it: " << whyNot;
  }
}

// The lock itself is the kernel's: a fixture that only claims it in the
// process's files does not make a daemon for root, who asks the kernel.
TEST(IsServiceDaemon, RootAsksTheKernelWhetherTheLockIsHeld) {
  Fixture fixture;
  // The process's fdinfo claims the lock, but nothing has taken it yet.
  fixture.add({300, "TolvernTool", 1, 0, 0, kTool, LockFile::Locked});
  std::string whyNot;
  EXPECT_FALSE(isServiceDaemon(300, fixture.places(true), &whyNot));
  EXPECT_THAT(whyNot, HasSubstr("no daemon holds"));
  // Nothing under /proc changes here; the kernel lock alone turns the answer.
  fixture.holdLock();
  EXPECT_TRUE(isServiceDaemon(300, fixture.places(true), &whyNot)) << whyNot;
}

// The process passes the checks on its id, the lock, its user, its parent and its name, so the
// missing tool path is what refuses it. Without that refusal there would be nothing to compare its
// executable with.
TEST(IsServiceDaemon, WithoutAnInstalledToolNoDaemonCountsForRoot) {
  Fixture fixture;
  fixture.holdLock();
  fixture.add({300, "TolvernTool", 1, 0, 0, kTool, LockFile::Locked});
  unlink(fixture.root().at(kToolLink).c_str());
  std::string whyNot;
  EXPECT_FALSE(isServiceDaemon(300, fixture.places(true), &whyNot));
  EXPECT_THAT(whyNot, HasSubstr("installed tool"));
}

// The class operation every front-end and command asks, on the same
// fixture: the PID file, the lock file and /proc of the system root.
TEST(DaemonIsRunning, AsksAboutThePidFilesProcess) {
  Fixture fixture;
  fixture.holdLock();
  fixture.add({300, "TolvernTool", 1, 0, 0, kTool, LockFile::Locked});
  fixture.add({301, "TolvernTool", 1, 1000, 1000, "/tmp/TolvernTool", LockFile::None});
  // This setting outlives the fixture, so it is put back at the end of the test. The loop uses
  // EXPECT, which does not return early, so a failed case still reaches that line.
  setProcRootForTesting(fixture.root().at("/proc"));
  struct Case {
    const char* pidFile;
    // Process 301 exists but runs as user 1000, so naming it gives false even though 300 holds the
    // lock. Text without a number names no process.
    bool running;
  } cases[] = {{nullptr, false}, {"300\n", true}, {"301\n", false}, {"garbage\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pidFile ? c.pidFile : "no PID file");
    // Removes the previous case's file, so that the case without one really finds none.
    unlink(fixture.root().at(kDaemonPidFilePath).c_str());
    if (c.pidFile) fixture.root().writeFile(kDaemonPidFilePath, c.pidFile);
    EXPECT_EQ(ComOrvaneTolvernDaemon::daemonIsRunning(), c.running);
  }
  setProcRootForTesting("/proc");
}

TEST(ParseOfdWriteLock, OnlyAGrantedOpenFileDescriptionWriteLock) {
  // The "->" marks a request still waiting for the lock, which must not count as held. The other
  // refused lines are a read lock, two other kinds of lock, a line whose inode is missing and an
  // empty one.
  struct Case {
    const char* line;
    bool parses;
  } cases[] = {
      {"1: OFDLCK ADVISORY  WRITE -1 fe:00:10953009 0 EOF", true},
      {"12: OFDLCK ADVISORY  WRITE -1 00:1a:77 0 EOF", true},
      {"1: -> OFDLCK ADVISORY  WRITE -1 fe:00:10953009 0 EOF", false},
      {"1: OFDLCK ADVISORY  READ  -1 fe:00:10953009 0 EOF", false},
      {"1: POSIX  ADVISORY  WRITE 812 fe:00:10953009 0 EOF", false},
      {"1: FLOCK  ADVISORY  WRITE 812 fe:00:10953009 0 EOF", false},
      {"1: OFDLCK ADVISORY  WRITE -1 fe:00 0 EOF", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FileIdentity file;
    EXPECT_EQ(parseOfdWriteLock(c.line, &file), c.parses);
  }
  FileIdentity file;
  // The minor number is 1 here, not 0 as in the first line above, so a parser that dropped it or
  // swapped it with the major would fail.
  ASSERT_TRUE(parseOfdWriteLock("1: OFDLCK ADVISORY  WRITE -1 fe:01:10953009 0 EOF", &file));
  EXPECT_EQ(file.device, makedev(0xfe, 0x01));
  EXPECT_EQ(file.inode, 10953009u);
}

// On the real kernel: this process's own lock shows in its fdinfo and in
// the system's lock list, as the fixtures above write them.
TEST(InspectProcess, SeesTheRealKernelsLock) {
  TempRoot root;
  // Only the folder is made: take() creates the lock file itself, and the stat below needs it to
  // be there.
  root.makeDirs("/var/run");
  std::string path = root.at(kDaemonLockFilePath);
  DaemonLock lock;
  ASSERT_EQ(lock.take(path, nullptr), DaemonLock::Outcome::Taken);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  FileIdentity file{st.st_dev, st.st_ino};
  std::optional<ProcessInspection> self = inspectProcess("/proc", getpid(), file);
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->holdsWriteLock);
  ASSERT_TRUE(self->executable);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(*self->executable, std::string(exe, static_cast<size_t>(n)));
  EXPECT_TRUE(lockListHoldsWriteLock("/proc", file));
  // The same device with the next inode: a match on the device alone would wrongly report the lock
  // as held.
  FileIdentity other{st.st_dev, st.st_ino + 1};
  EXPECT_FALSE(inspectProcess("/proc", getpid(), other)->holdsWriteLock);
}

}  // namespace
}  // namespace tolvern
