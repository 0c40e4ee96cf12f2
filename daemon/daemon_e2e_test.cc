// Runs the real TolvernTool as the daemon: process 1 of a fresh pid
// namespace (unshare --pid --fork --mount-proc, with pid1_launcher as that
// process) starts it, so its parent is 1 as under the service manager. Each
// test has its own temporary root, private system bus and, where sleep
// matters, a logind stand-in; the power and idle readings come from the
// root's fixture files.
#include <fcntl.h>
#include <limits.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "daemon/daemon_control.h"
#include "daemon/tolvern_daemon.h"
#include "jobs/job_run_test_fixture.h"
#include "platform/distributed_notification_center.h"
#include "platform/calendar_date.h"
#include "platform/plist_xml.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "platform/token_store.h"
#include "testsupport/logind_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::JobRunFixture;

class DaemonE2E : public JobRunFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    testing::RunOptions probe;
    probe.argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"};
    // Both skips return before the base SetUp has run, which leaves launcher_ and center_ null;
    // TearDown has to allow for that.
    if (testing::runProcess(probe).exitStatus() != 0) GTEST_SKIP() << "no pid namespaces here";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    root_.makeDirs("/run/tolvern-test");
    root_.writeFile("/run/tolvern-test/idle-ms", "100000000\n");
    setOnBattery(false);
    root_.makeDirs("/bus");
    bus_ = std::make_unique<testing::PrivateBus>(root_.at("/bus"));
    ASSERT_TRUE(bus_->running());
    bus_->exportAsSystemBus();
    center_ = std::make_unique<DistributedNotificationCenter>(mainRunLoop(), bus_->address());
    // The bus's socket may show a moment before the bus accepts on it.
    ASSERT_TRUE(waitUntil(
        [&] {
          // The fixture's address is the observer's key, and the callback writes into posted_. The
          // observer therefore has to be removed with the same key while the fixture still exists.
          return center_->addObserver(
              this, [this](const DistributedNotification& n) { posted_.push_back(n.name); },
              kUIUpdateNeededNotification);
        },
        10))
        << center_->lastError();
  }

  void TearDown() override {
    // A failed ASSERT can leave the namespace running. Killing unshare is enough: --kill-child
    // passes the kill to process 1, and the kernel ends every other process of a pid namespace
    // along with its process 1.
    if (launcher_ && launcher_->isRunning()) {
      kill(launcher_->processIdentifier(), SIGKILL);
      launcher_->waitUntilExit();
    }
    if (center_) center_->removeObserver(this);
    center_.reset();
    logind_.reset();
    // A skipped test never ran the base SetUp, so the base TearDown would have nothing valid to
    // undo.
    if (!IsSkipped()) JobRunFixture::TearDown();
  }

  void setOnBattery(bool battery) const {
    root_.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
    root_.writeFile("/sys/class/power_supply/AC/online", battery ? "0\n" : "1\n");
    root_.writeFile("/sys/class/power_supply/BAT0/type", "Battery\n");
    root_.writeFile("/sys/class/power_supply/BAT0/present", "1\n");
    root_.writeFile("/sys/class/power_supply/BAT0/status",
                    battery ? "Discharging\n" : "Charging\n");
  }

  // The text is appended, not overwritten, so each run of a job adds one line and a repeated run
  // can be told from the first. echo ends the line: "started" is read back as "started\n".
  std::string appendTo(const std::string& file, const std::string& text) const {
    return "echo " + text + " >> " + marker(file);
  }

  // Only the sleep and wake tests call this, after SetUp has started the bus and before
  // startDaemon. Elsewhere logind_ stays null.
  void startLogind() {
    logind_ = std::make_unique<testing::LogindMock>(bus_->address());
    ASSERT_TRUE(logind_->running());
  }

  // Starts process 1 of a new pid namespace, which starts the daemon.
  /// `busAddress`: the system bus the daemon is given (the private bus
  /// unless another is named).
  void startDaemon(std::optional<std::string> busAddress = std::nullopt) {
    startNamespace({testing::builtProgram("TolvernTool")}, std::move(busAddress));
  }

  // Starts process 1 of a new pid namespace, which starts `first`.
  void startNamespace(const std::vector<std::string>& first,
                      std::optional<std::string> busAddress = std::nullopt) {
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    launcherInput_.reset(input[1]);
    UniqueFd log(open(root_.at("/daemon.log").c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    launcher_ = std::make_unique<Task>();
    launcher_->setLaunchPath("/usr/bin/unshare");
    std::vector<std::string> arguments = {"--pid", "--fork", "--kill-child", "--mount-proc",
                                          testing::builtProgram("pid1_launcher")};
    arguments.insert(arguments.end(), first.begin(), first.end());
    launcher_->setArguments(arguments);
    launcher_->setEnvironment({"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                               "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress.value_or(bus_->address())});
    launcher_->setStandardInput(input[0]);
    close(input[0]);
    launcher_->setStandardOutput(log.get());
    launcher_->setStandardError(log.get());
    std::string error;
    ASSERT_TRUE(launcher_->launch(&error)) << error;
  }

  // Starts one more TolvernTool in the same namespace, also under process 1.
  void startAnotherDaemon() { startInNamespace({testing::builtProgram("TolvernTool")}); }

  // Has process 1 of the namespace start `program` (with its arguments).
  void startInNamespace(const std::vector<std::string>& program) {
    std::string line;
    for (const std::string& part : program) line += (line.empty() ? "" : "\t") + part;
    line += "\n";
    ASSERT_EQ(write(launcherInput_.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // Has process 1 start two daemons at the same moment: two shells wait to
  // open a FIFO for reading and exec TolvernTool as soon as it opens (they
  // keep their ids and parent); once both wait, one open for writing lets
  // both go.
  void startTwoDaemonsAtOnce() {
    std::string fifo = root_.at("/barrier");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string script = ": < " + fifo + "; exec " + testing::builtProgram("TolvernTool");
    startInNamespace({"/bin/sh", "-c", script});
    startInNamespace({"/bin/sh", "-c", script});
    ASSERT_TRUE(waitUntil([&] { return shellsWaitingToOpen() == 2; }, 10));
    UniqueFd release(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(release.valid());
  }

  // The children of process 1 that are shells blocked in an open().
  int shellsWaitingToOpen() {
    int waiting = 0;
    pid_t pid1 = namespacePid1();
    for (const ProcessRecord& p : liveDescendants(launcher_->processIdentifier())) {
      if (p.parentPid != pid1 || p.commandName != "sh") continue;
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/syscall");
      std::string call;
      in >> call;
      if (call == std::to_string(SYS_openat)) ++waiting;
    }
    return waiting;
  }

  pid_t namespacePid1() {
    for (const ProcessRecord& p : liveDescendants(launcher_->processIdentifier()))
      if (p.parentPid == launcher_->processIdentifier()) return p.pid;
    return 0;
  }

  // The namespace ids of the processes that logged, in the order of their
  // first line.
  std::vector<int> loggedPids() const {
    std::vector<int> pids;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("TolvernTool[");
      if (at == std::string::npos) continue;
      int pid = atoi(line.c_str() + at + strlen("TolvernTool["));
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    return pids;
  }
  bool logged(int nsPid, const std::string& text) const {
    for (const std::string& m : messagesOf(nsPid))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  // The processes of the namespace, by host pid: process 1 is the child of
  // unshare; the daemons are its children named TolvernTool, the first
  // started first (a second one may still be on its way out).
  std::vector<pid_t> daemonPids() {
    std::vector<ProcessRecord> tree = liveDescendants(launcher_->processIdentifier());
    pid_t pid1 = 0;
    // If process 1 is not up yet or is already gone, pid1 stays 0. No descendant has 0 as its
    // parent, so the list comes back empty.
    for (const ProcessRecord& p : tree)
      if (p.parentPid == launcher_->processIdentifier()) pid1 = p.pid;
    std::vector<ProcessRecord> found;
    // The parent check matters as much as the name: a job's process starts out as a TolvernTool
    // too, but as a child of the daemon, not of process 1.
    for (const ProcessRecord& p : tree)
      if (p.parentPid == pid1 && p.commandName == "TolvernTool") found.push_back(p);
    std::sort(found.begin(), found.end(), [](const ProcessRecord& a, const ProcessRecord& b) {
      return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    std::vector<pid_t> daemons;
    for (const ProcessRecord& p : found) daemons.push_back(p.pid);
    return daemons;
  }
  pid_t daemonPid() {
    // The result is 0 when no daemon shows up within 10 seconds. Callers must check it before they
    // signal: kill(0, sig) would hit the test's own process group.
    pid_t pid = 0;
    waitUntil(
        [&] {
          std::vector<pid_t> daemons = daemonPids();
          if (!daemons.empty()) pid = daemons.front();
          return pid != 0;
        },
        10);
    return pid;
  }

  std::string log() const { return root_.readFile("/daemon.log"); }
  bool logShows(const std::string& text, double seconds = 10) {
    return runLoopUntil([&] { return log().find(text) != std::string::npos; }, seconds);
  }
  // The log's messages of namespace process `nsPid`, in order.
  std::vector<std::string> messagesOf(int nsPid) const {
    std::vector<std::string> messages;
    std::istringstream in(log());
    // For process 2 the tag is "TolvernTool[2:2] ". Both numbers must match, so a line whose
    // second number differs is left out, and whatever stands before the tag on a line is cut off.
    std::string tag = "TolvernTool[" + std::to_string(nsPid) + ":" + std::to_string(nsPid) + "] ";
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(tag);
      if (at != std::string::npos) messages.push_back(line.substr(at + tag.size()));
    }
    return messages;
  }

  // Waits for the whole namespace to end; the first daemon's exit status
  // (128 + the signal when one ended it).
  int waitForEnd() {
    // Closing the input comes first, because process 1 would otherwise still have an open pipe to
    // read requests from. After 30 seconds the result is -1, which no test accepts, and TearDown
    // ends the namespace. A daemon ended by SIGTERM gives 128 + 15 = 143.
    launcherInput_.reset();
    EXPECT_TRUE(runLoopUntil([&] { return !launcher_->isRunning(); }, 30));
    if (launcher_->isRunning()) return -1;
    return launcher_->terminationStatus();
  }

  // Sends `sig` to the (first) daemon; never to process 0.
  void signalDaemon(int sig) {
    pid_t pid = daemonPid();
    ASSERT_GT(pid, 0) << log();
    ASSERT_EQ(kill(pid, sig), 0);
  }

  // Whether the daemon's main thread sleeps in its run loop's wait: the
  // first pass, which comes after the first UI update, is over then.
  bool daemonWaitsInItsLoop() {
    // The kernel shows the number of the system call a blocked thread is in as the first word
    // here, and "running" for one that is not blocked. With no daemon the path names process 0,
    // nothing can be read and the answer is false.
    std::ifstream in("/proc/" + std::to_string(daemonPid()) + "/syscall");
    std::string call;
    in >> call;
    return call == std::to_string(SYS_ppoll);
  }

  bool daemonRunning() {
    // A daemon that is just leaving gets 0.3 seconds to disappear. A true answer therefore always
    // costs that whole time, while a false one comes as soon as the list is empty.
    return !waitUntil([&] { return daemonPids().empty(); }, 0.3);
  }

  // The count covers everything since posted_ was last cleared. One daemon's life gives one post
  // at its start and another at its stop, so the tests wait for 1 and then for 2.
  size_t uiUpdates() const {
    return static_cast<size_t>(
        std::count(posted_.begin(), posted_.end(), std::string(kUIUpdateNeededNotification)));
  }

  // A request to the daemon's control service, as root does it with
  // dbus-send: waiting for the answer, or asking for none and leaving at
  // once.
  testing::RunResult requestDaemon(const char* method, bool waitForReply) {
    testing::RunOptions o;
    o.argv = {"/usr/bin/dbus-send", "--bus=" + bus_->address(), "--type=method_call",
              std::string("--dest=") + kDaemonBusName};
    if (waitForReply) o.argv.push_back("--print-reply");
    o.argv.push_back(kDaemonObjectPath);
    o.argv.push_back(std::string(kDaemonInterface) + "." + method);
    return testing::runProcess(o);
  }
  bool daemonServesItsControl() {
    return waitUntil([&] { return requestDaemon("Ping", true).err.find("UnknownMethod") !=
                                  std::string::npos; },
                     10);
  }

  // Members are destroyed in reverse order, so the bus, declared first, outlives the mock and the
  // notification center that were given its address.
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::LogindMock> logind_;
  std::unique_ptr<DistributedNotificationCenter> center_;
  std::vector<std::string> posted_;
  // This is unshare, a process of the host's namespace. Its pid is the root from which daemonPids
  // searches.
  std::unique_ptr<Task> launcher_;
  UniqueFd launcherInput_;
};

TEST_F(DaemonE2E, StartClaimsThePidFileRunsDueJobsAtOnceAndStopsOnSigterm) {
  storeJobs(Array{shellJob("due", "Interval", Array{1}, appendTo("ran", "yes"))});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/ran"); }, 15)) << log();
  EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "2\n");
  EXPECT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 5));
  // The marker file appears while the job still runs, so the completion entry may come later. The
  // exact comparison has to wait for both entries.
  EXPECT_TRUE(runLoopUntil([&] { return storedHistory().size() >= 2; }, 10));
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job due", "Job due completed"));

  pid_t pid = daemonPid();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
  // The stop's post travels over the bus and may be delivered only after the process has ended,
  // hence another wait.
  EXPECT_TRUE(runLoopUntil([&] { return uiUpdates() >= 2; }, 5)) << "posted at start and stop";
  EXPECT_THAT(messagesOf(2), AllOf(Contains("Tolvern Daemon received signal 15"),
                                   Contains("Stopping Tolvern daemon"),
                                   Contains("Tolvern daemon stopped")));
  // After a normal run "exiting" is the last message. A refused start logs it before "Stopping"
  // and "stopped", as the refusal test checks.
  EXPECT_EQ(messagesOf(2).back(), "Tolvern daemon exiting");
}


TEST_F(DaemonE2E, EachStopSignalStopsTheDaemon) {
  for (int sig : {SIGINT, SIGQUIT, SIGABRT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The rounds share one fixture. Without this, the previous daemon's posts would satisfy the
    // wait for the new daemon's start at once.
    posted_.clear();
    unlink(root_.at("/daemon.log").c_str());
    startDaemon();
    ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
    pid_t pid = daemonPid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(waitForEnd(), 0);
    EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
    EXPECT_THAT(messagesOf(2), Contains("Tolvern Daemon received signal " + std::to_string(sig)));
    EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
    // Besides checking the post, this wait keeps it out of the next round, where a late arrival
    // would pass for the next daemon's start.
    EXPECT_TRUE(runLoopUntil([&] { return uiUpdates() >= 2; }, 5));
  }
}

// Without a system bus a SIGHUP, which goes round through the bus, reaches
// the daemon's own observers straight away: it stops all the same.
TEST_F(DaemonE2E, AHangUpStopsTheDaemonWithoutABus) {
  startDaemon("unix:path=" + root_.at("/no-bus-here"));
  ASSERT_TRUE(logShows("Starting Tolvern daemon")) << log();
  // Signalled once it serves: before its signal waiter is set up, a
  // SIGHUP would end it by the default action.
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/var/run/tolvernd.pid"); }, 10)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  pid_t pid = daemonPid();
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_EQ(waitForEnd(), 0) << log();
  EXPECT_THAT(messagesOf(2), Contains("Tolvern Daemon received signal " + std::to_string(SIGHUP)));
  EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
}

TEST_F(DaemonE2E, ARefusedStartLogsItsFourLinesAndLeavesTheFileAlone) {
  // "-7" does parse as a number, yet it must be refused with the same message as plain text.
  struct Case {
    const char* what;
    const char* content;
  } cases[] = {
      {"text without a number", "no pid here\n"},
      {"a negative number", "-7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(root_.at("/daemon.log").c_str());
    root_.writeFile("/var/run/tolvernd.pid", c.content);
    startDaemon();
    // No signal is sent: the daemon has to end by itself, with status 1 instead of the 0 of an
    // ordinary stop.
    EXPECT_EQ(waitForEnd(), 1);
    EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), c.content);
    std::vector<std::string> messages = messagesOf(2);
    // The start line and the four lines of the refusal make five. The count is asserted first
    // because the checks below index up to 4.
    ASSERT_EQ(messages.size(), 5u) << log();
    EXPECT_EQ(messages[0], "Starting Tolvern daemon");
    EXPECT_THAT(messages[1], HasSubstr("holds no process id"));
    EXPECT_EQ(messages[2], "Tolvern daemon exiting");
    EXPECT_EQ(messages[3], "Stopping Tolvern daemon");
    EXPECT_EQ(messages[4], "Tolvern daemon stopped");
  }
}

TEST_F(DaemonE2E, ALiveDaemonKeepsItsPidFileFromASecondOne) {
  storeJobs(Array{});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  // The second daemon is started only after the first has posted its UI update. Started together,
  // they could race for the PID file and the wrong one might win.
  startAnotherDaemon();
  ASSERT_TRUE(logShows("Not starting: another Tolvern daemon")) << log();
  // The second one's id in the namespace, from its log line.
  std::string text = log();
  // The search runs backwards from the refusal to the tag of the same line. From "TolvernTool[3:3]
  // " atoi then reads 3, stopping at the colon.
  size_t at = text.rfind("TolvernTool[", text.find("Not starting"));
  int second_pid = atoi(text.c_str() + at + strlen("TolvernTool["));
  // With id 2 the messages below would be the first daemon's own.
  ASSERT_NE(second_pid, 2);
  ASSERT_TRUE(runLoopUntil([&] { return messagesOf(second_pid).size() >= 5; }, 10)) << log();
  std::vector<std::string> second = messagesOf(second_pid);
  EXPECT_EQ(second[0], "Starting Tolvern daemon");
  EXPECT_THAT(second[1], HasSubstr("another Tolvern daemon (process 2) holds the PID file"));
  EXPECT_EQ(second[2], "Tolvern daemon exiting");
  EXPECT_EQ(second[3], "Stopping Tolvern daemon");
  EXPECT_EQ(second[4], "Tolvern daemon stopped");
  EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "2\n");
  EXPECT_TRUE(daemonRunning());
  // Should the second daemon still be on its way out, the signal goes to the right one all the
  // same, as daemonPid takes the one started first.
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// Two daemons started at the same moment see the same PID file: only the
// lock, taken before the file is looked at, keeps one of them out.
TEST_F(DaemonE2E, OfTwoDaemonsStartedAtOnceExactlyOneRunsAndTheOtherIsRefused) {
  const int kTries = 30;
  startNamespace({"/bin/true"});
  int good = 0;
  std::string failures;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    truncate(root_.at("/daemon.log").c_str(), 0);
    unlink(marker("pair").c_str());
    unlink(root_.at("/var/run/tolvernd.pid").c_str());
    // A new job each time, due at once.
    std::string job = "pair" + std::to_string(attempt);
    storeJobs(Array{shellJob(job, "Interval", Array{1}, appendTo("pair", "ran"))});
    startTwoDaemonsAtOnce();
    auto refused = [&] {
      std::vector<int> pids;
      for (int pid : loggedPids())
        if (logged(pid, "Not starting") && logged(pid, "Tolvern daemon stopped")) pids.push_back(pid);
      return pids;
    };
    waitUntil(
        [&] {
          return refused().size() == 1 &&
                 log().find("Job " + job + " completed") != std::string::npos;
        },
        5);
    // A second daemon that got past its check would run its pass as soon.
    usleep(100 * 1000);
    waitUntil([&] { return daemonPids().size() <= 1; }, 5);
    std::vector<pid_t> running = daemonPids();
    std::string ran = root_.readFile("/jobs/pair");
    bool exactlyOne = refused().size() == 1 && running.size() == 1 && ran == "ran\n";
    if (exactlyOne) {
      ++good;
    } else {
      failures += "try " + std::to_string(attempt) + ": " + std::to_string(refused().size()) +
                  " refused, " + std::to_string(running.size()) + " running, the job ran " +
                  std::to_string(std::count(ran.begin(), ran.end(), '\n')) + " times\n";
    }
    for (pid_t pid : running) kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return daemonPids().empty(); }, 10)) << log();
  }
  EXPECT_EQ(good, kTries) << failures;
  EXPECT_EQ(waitForEnd(), 0);
}

// The kernel drops the lock of a process that ends however it ends; the
// job the killed daemon started does not keep it (the lock's descriptor
// closes when the job's program is started).
TEST_F(DaemonE2E, AKilledDaemonsLockIsTakenAtOnceByTheNextOne) {
  storeJobs(Array{shellJob("long", "Interval", Array{1},
                           appendTo("long", "started") + "\nexec sleep 60\n")});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/long"); }, 15)) << log();
  pid_t killed = daemonPid();
  ASSERT_GT(killed, 0);
  std::vector<ProcessRecord> job = liveDescendants(killed);
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  // Ended and reaped: its main thread shows as a zombie while its other
  // threads, which share its open files, are still on their way out.
  ASSERT_TRUE(waitUntil([&] { return kill(killed, 0) != 0; }, 10));
  EXPECT_NE(processState(job.back().pid), '?') << "the job outlives its daemon";
  EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "2\n") << "left behind";

  startAnotherDaemon();
  ASSERT_TRUE(logShows("Removing the stale PID file")) << log();
  pid_t next = daemonPid();
  ASSERT_GT(next, 0);
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  EXPECT_EQ(log().find("Not starting"), std::string::npos) << log();
  std::vector<int> pids = loggedPids();
  ASSERT_EQ(pids.size(), 2u) << log();
  EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), std::to_string(pids[1]) + "\n");
  EXPECT_TRUE(daemonRunning());
  kill(next, SIGTERM);
  for (const ProcessRecord& p : job) kill(p.pid, SIGKILL);
  EXPECT_EQ(waitForEnd(), 128 + SIGKILL) << "the first daemon's end";
}

// The status report's answer on the real daemon: the PID file's process,
// under process 1, running the installed tool and holding the lock. The
// same daemon does not count once the installed tool is another file.
TEST_F(DaemonE2E, TheStatusReportCountsTheDaemonOfTheInstalledToolOnly) {
  char tool[PATH_MAX];
  ASSERT_TRUE(realpath(testing::builtProgram("TolvernTool").c_str(), tool));
  root_.makeDirs("/Library/Application Support");
  std::string link = root_.at("/Library/Application Support/TolvernTool");
  ASSERT_EQ(symlink(tool, link.c_str()), 0);
  storeJobs(Array{});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  startInNamespace({tool, "-c"});
  EXPECT_TRUE(logShows("Tolvern is running")) << log();

  root_.makeDirs("/usr/sbin");
  std::filesystem::copy_file(tool, root_.at("/usr/sbin/TolvernTool"));
  unlink(link.c_str());
  ASSERT_EQ(symlink(root_.at("/usr/sbin/TolvernTool").c_str(), link.c_str()), 0);
  startInNamespace({tool, "-c"});
  EXPECT_TRUE(logShows("Tolvern is not running")) << log();
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

TEST_F(DaemonE2E, AStalePidFileIsReplaced) {
  // Ids count inside the fresh namespace, which has only a handful of processes, so 4242 belongs
  // to none. Process 1 is alive but is pid1_launcher, so finding a live process is not enough to
  // keep the file.
  struct Case {
    const char* what;
    const char* content;
  } cases[] = {
      {"its process is gone", "4242\n"},
      {"its id belongs to another program now", "1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(root_.at("/daemon.log").c_str());
    root_.writeFile("/var/run/tolvernd.pid", c.content);
    posted_.clear();
    startDaemon();
    ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
    EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "2\n");
    EXPECT_TRUE(logShows("Removing the stale PID file"));
    signalDaemon(SIGTERM);
    EXPECT_EQ(waitForEnd(), 0);
  }
}

// A PID file that already holds the daemon's own id (in its pid namespace
// it is process 2, as it would be again after a restart there) is its own:
// it starts, keeps the file as it is and says nothing of a stale one.
TEST_F(DaemonE2E, APidFileHoldingItsOwnIdIsKept) {
  root_.writeFile("/var/run/tolvernd.pid", "2\n");
  struct stat before;
  ASSERT_EQ(stat(root_.at("/var/run/tolvernd.pid").c_str(), &before), 0);
  posted_.clear();
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  struct stat after;
  ASSERT_EQ(stat(root_.at("/var/run/tolvernd.pid").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "2\n");
  EXPECT_EQ(log().find("stale"), std::string::npos) << log();
  EXPECT_EQ(log().find("Not starting"), std::string::npos) << log();
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
}

TEST_F(DaemonE2E, BusStopRequestsAreObeyedFromRootOnly) {
  std::optional<testing::TestUser> user = testing::testUser();
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  if (user) {
    // A poster that stays connected a moment, so the daemon can ask the bus
    // who sent it; it posts the name `count` times.
    const char* poster =
        "import dbus, sys, time\n"
        "bus = dbus.bus.BusConnection(sys.argv[1])\n"
        "for i in range(int(sys.argv[3])):\n"
        "    m = dbus.lowlevel.SignalMessage('/com/orvane/Tolvern',"
        " 'com.orvane.Tolvern.Notifications', 'Notification')\n"
        "    m.append(sys.argv[2], '', signature='ss')\n"
        "    bus.send_message(m)\n"
        "bus.flush()\ntime.sleep(1)\n";
    const auto post = [&](const char* name, int count) {
      testing::RunOptions o;
      o.argv = {"/usr/bin/python3", "-c", poster, bus_->address(), name, std::to_string(count)};
      o.uid = user->uid;
      o.gid = user->gid;
      testing::RunResult posted = testing::runProcess(o);
      ASSERT_EQ(posted.exitStatus(), 0) << posted.err;
    };
    post(kDaemonHUPNotification, 1);
    const std::string refused = "Ignoring \"ORVN Tolvern daemon HUP\" from user " +
                                std::to_string(user->uid) + ", who is not an administrator";
    EXPECT_TRUE(logShows(refused));
    // A flood within the minute is counted, not logged line by line.
    post(kStopDaemonNotification, 300);
    post(kDaemonHUPNotification, 1);
    EXPECT_TRUE(daemonRunning());
    EXPECT_TRUE(root_.exists("/var/run/tolvernd.pid"));
    const std::string text = log();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("Ignoring \"", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
  }
  ASSERT_TRUE(center_->postNotificationName(kStopDaemonNotification));
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
  EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
}

// Root's stop and restart requests through the control service are obeyed
// every time, also from a sender that asks for no answer and is gone before
// the daemon looks at the call.
TEST_F(DaemonE2E, RootsControlRequestsAreObeyedEveryTime) {
  storeJobs(Array{});
  for (const char* method : {kDaemonStopMethod, kDaemonRestartMethod, kDaemonStopMethod}) {
    SCOPED_TRACE(method);
    unlink(root_.at("/daemon.log").c_str());
    startDaemon();
    ASSERT_TRUE(daemonServesItsControl()) << log();
    testing::RunResult sent = requestDaemon(method, false);
    ASSERT_EQ(sent.exitStatus(), 0) << sent.err;
    EXPECT_EQ(waitForEnd(), 0) << log();
    EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
    EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
  }
}

// A changed job list reaches the running daemon in place: the running job
// goes on to its end, the pass runs the job added meanwhile and not the one
// removed, and the daemon is the same process throughout.
TEST_F(DaemonE2E, AReloadTakesTheChangedListWithoutStoppingTheRunningJob) {
  const Dictionary running = shellJob("running", "Interval", Array{1},
                                      appendTo("running", "started") + "\nsleep 2\n" +
                                          appendTo("running", "finished"));
  const Dictionary removed = shellJob("removed", "Interval", Array{1}, appendTo("removed", "ran"));
  storeJobs(Array{running, removed});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/running"); }, 15)) << log();
  pid_t daemon = daemonPid();
  storeJobs(Array{running, shellJob("added", "Interval", Array{1}, appendTo("added", "ran"))});
  testing::RunResult sent = requestDaemon(kDaemonReloadMethod, true);
  ASSERT_EQ(sent.exitStatus(), 0) << sent.err;
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/added"); }, 15)) << log();
  EXPECT_EQ(root_.readFile("/jobs/running"), "started\nfinished\n");
  EXPECT_FALSE(root_.exists("/jobs/removed"));
  EXPECT_EQ(daemonPid(), daemon);
  ASSERT_TRUE(runLoopUntil([&] { return storedHistory().size() >= 4; }, 10));
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job running", "Job running completed",
                                           "Starting job Job added", "Job added completed"));
  EXPECT_THAT(messagesOf(2), Not(Contains(HasSubstr("Stopping"))));

  // With no pass under way the new list is taken, and what it made due
  // runs, at once rather than at the next minute.
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  storeJobs(Array{shellJob("later", "Interval", Array{1}, appendTo("later", "ran"))});
  double asked = clockSeconds(TimerClock::Monotonic);
  ASSERT_EQ(requestDaemon(kDaemonReloadMethod, true).exitStatus(), 0);
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/later"); }, 15)) << log();
  EXPECT_LT(clockSeconds(TimerClock::Monotonic) - asked, 10);
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// A store that stops parsing while the daemon runs does not lose the job
// list: the daemon writes back what it holds, and its jobs go on running.
TEST_F(DaemonE2E, AStoreThatStopsParsingGetsTheDaemonsListBack) {
  storeJobs(Array{shellJob("first", "Interval", Array{1}, appendTo("first", "ran")),
                  shellJob("second", "Weekly", Array{0, 1, 2, 3, 4, 5, 6}, "true")});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return storedHistory().size() >= 4; }, 15)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  std::string prefs = Preferences::domainFilePath();
  root_.writeFile(prefs.substr(root_.path().size()), "<plist><dict><key>Scheduled Jobs", 0644);
  ASSERT_EQ(requestDaemon(kDaemonReloadMethod, true).exitStatus(), 0);
  ASSERT_TRUE(logShows("Keeping the 2 jobs in memory")) << log();
  std::optional<Value> jobs;
  ASSERT_TRUE(runLoopUntil([&] { return (jobs = storedValue("Scheduled Jobs")).has_value(); }, 10));
  ASSERT_TRUE(jobs->isArray());
  EXPECT_EQ(jobs->array().size(), 2u);
  EXPECT_TRUE(storedValue("Default job list version").has_value());
  // A job that is due again runs from the list written back.
  Dictionary again = *storedJob("first");
  again.erase("lastRunStartDate");
  again.erase("lastRunEndDate");
  unlink(logPath("first").c_str());
  storeJobs(Array{Value(again), *storedJob("second")});
  ASSERT_EQ(requestDaemon(kDaemonReloadMethod, true).exitStatus(), 0);
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/first") == "ran\nran\n"; }, 15))
      << log();
  EXPECT_THAT(messagesOf(2), Not(Contains(HasSubstr("not found"))));
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

TEST_F(DaemonE2E, TheWakeRunsAWakeJobAtOnceAndTheSleepGivesTheLockBack) {
  startLogind();
  storeJobs(Array{shellJob("wake", "Wake", Array{}, appendTo("woke", "yes"))});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  // The inhibitor count follows the daemon's delay lock through the test: 1 while awake, 0 once
  // the sleep is announced, and 1 again after the wake.
  EXPECT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 1; }));
  EXPECT_FALSE(root_.exists("/jobs/woke")) << "a Wake job waits for a wake";

  ASSERT_TRUE(logind_->emitPrepareForSleep(true));
  EXPECT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 0; }))
      << "the delay lock is given back once the sleep is noted";
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  EXPECT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/woke"); }, 5)) << log();
  EXPECT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 1; }));
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// Configuration management drops a job into /etc/tolvern/jobs.d while the
// daemon runs and tells nobody: the next pass takes it (and says so once),
// runs it, and keeps its run dates apart from the stored list, so it does
// not run again; a bad file dropped beside it is refused with one line.
TEST_F(DaemonE2E, AManagedJobDroppedInIsTakenAtTheNextPassAndRunsOnce) {
  startLogind();
  // A Wake job, so that a wake brings the next pass at once.
  storeJobs(Array{shellJob("wake", "Wake", Array{}, appendTo("woke", "x"))});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();

  Dictionary managed = shellJob("fleet", "Interval", Array{1}, appendTo("fleet", "ran"));
  root_.writeFile("/etc/tolvern/jobs.d/fleet.plist", writeXmlPropertyList(Value(managed)));
  root_.writeFile("/etc/tolvern/jobs.d/zz-bad.plist", "not a property list");
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/fleet") == "ran\n"; }, 15)) << log();
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/woke") == "x\n"; }, 15)) << log();
  ASSERT_TRUE(runLoopUntil([&] { return storedValue("Managed job state").has_value(); }, 10));
  std::optional<Value> state = storedValue("Managed job state");
  const Value* dates = state->dictionary().find("fleet");
  ASSERT_TRUE(dates && dates->isDictionary());
  EXPECT_TRUE(dates->dictionary().contains("lastRunStartDate"));
  std::optional<Value> list = storedValue("Scheduled Jobs");
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->array().size(), 1u) << "the managed job is not stored in the list";

  // The next pass: nothing changed in the folder, the job ran today.
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/woke") == "x\nx\n"; }, 15)) << log();
  EXPECT_EQ(root_.readFile("/jobs/fleet"), "ran\n");
  std::vector<std::string> messages = messagesOf(2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Taking the changed managed jobs"), 1);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("Not taking the managed jobs of "
                                                 "/etc/tolvern/jobs.d/zz-bad.plist: it is not a "
                                                 "property list");
                          }),
            1)
      << log();
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// The seconds left on the daemon's wake alarm (a timerfd of
// CLOCK_REALTIME_ALARM, clock id 8) as the kernel shows it; none when it
// has none.
std::optional<double> wakeAlarmSecondsLeft(pid_t pid) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string info = text.str();
    if (info.find("clockid: 8\n") == std::string::npos) continue;
    size_t at = info.find("it_value: (");
    long seconds = 0, nanoseconds = 0;
    if (at == std::string::npos ||
        sscanf(info.c_str() + at, "it_value: (%ld, %ld)", &seconds, &nanoseconds) != 2)
      continue;
    return seconds + nanoseconds / 1e9;
  }
  return std::nullopt;
}

// A job that asks to wake the machine: once it has run, the daemon's wake
// alarm is set for the start of its next due day (local midnight), stays so
// through a sleep on mains power and is gone for a sleep on battery; a job
// that asks and is held back (its idle rule unmet) wakes the machine five
// minutes into a sleep instead; a daemon whose jobs do not ask has no wake
// alarm at all.
TEST_F(DaemonE2E, AJobThatAsksToWakeTheMachineSetsTheAlarmForItsNextDay) {
  startLogind();
  Dictionary asks = shellJob("asks", "Interval", Array{1}, appendTo("asks", "ran"));
  asks.set("wakeToRun", true);
  Dictionary held = shellJob("held", "Interval", Array{1}, appendTo("held", "ran"));
  held.set("wakeToRun", true);
  held.set("waitForIdle", true);
  held.set("idleTime", 2000000);  // seconds; the user has been idle for 100000
  storeJobs(Array{asks, shellJob("plain", "Interval", Array{1}, appendTo("plain", "ran"))});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/asks") == "ran\n"; }, 15)) << log();
  const pid_t daemon = daemonPid();
  const CalendarDate tomorrow = CalendarDate::date().dateByAddingDays(1);
  auto untilMidnight = [&] {
    return CalendarDate::fromLocalTime(static_cast<int>(tomorrow.yearOfCommonEra()),
                                       tomorrow.monthOfYear(), tomorrow.dayOfMonth())
               ->timeIntervalSinceReferenceDate() -
           CalendarDate::date().timeIntervalSinceReferenceDate();
  };
  ASSERT_TRUE(runLoopUntil([&] { return wakeAlarmSecondsLeft(daemon).has_value(); }, 15)) << log();
  EXPECT_NEAR(*wakeAlarmSecondsLeft(daemon), untilMidnight(), 10);

  // The held job: awake it changes nothing; a sleep brings the alarm to
  // five minutes from then.
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  const Array ran = storedValue("Scheduled Jobs")->array();  // with their run dates
  Array withHeld = ran;
  withHeld.push_back(held);
  storeJobs(withHeld);
  ASSERT_EQ(requestDaemon(kDaemonReloadMethod, true).exitStatus(), 0);
  auto reloads = [&] {
    const std::vector<std::string> messages = messagesOf(2);
    return std::count(messages.begin(), messages.end(), "Taking the changed job list");
  };
  ASSERT_TRUE(runLoopUntil([&] { return reloads() == 1; }, 15)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
  EXPECT_NEAR(wakeAlarmSecondsLeft(daemon).value_or(-1), untilMidnight(), 10);
  ASSERT_TRUE(logind_->emitPrepareForSleep(true));
  ASSERT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 0; })) << log();
  EXPECT_NEAR(wakeAlarmSecondsLeft(daemon).value_or(-1), 300, 10);
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  ASSERT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 1; })) << log();
  EXPECT_FALSE(root_.exists("/jobs/held")) << "still held";
  storeJobs(ran);
  ASSERT_EQ(requestDaemon(kDaemonReloadMethod, true).exitStatus(), 0);
  ASSERT_TRUE(runLoopUntil([&] { return reloads() == 2; }, 15)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();

  ASSERT_TRUE(logind_->emitPrepareForSleep(true));
  ASSERT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 0; })) << log();
  EXPECT_NEAR(wakeAlarmSecondsLeft(daemon).value_or(-1), untilMidnight(), 10);
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  ASSERT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 1; })) << log();

  setOnBattery(true);
  ASSERT_TRUE(logind_->emitPrepareForSleep(true));
  EXPECT_TRUE(runLoopUntil([&] { return !wakeAlarmSecondsLeft(daemon); }, 10))
      << "a machine on battery is never woken";
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_THAT(messagesOf(2), Not(Contains(HasSubstr("Cannot wake the computer"))));

  // Without the key: no alarm, whatever the sleeps.
  unlink(root_.at("/daemon.log").c_str());
  setOnBattery(false);
  storeJobs(Array{shellJob("plain", "Interval", Array{1}, appendTo("plain", "ran"))});
  unlink(logPath("plain").c_str());
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/plain") == "ran\nran\n"; }, 15)) << log();
  ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10));
  ASSERT_TRUE(logind_->emitPrepareForSleep(true));
  ASSERT_TRUE(testing::eventually([&] { return logind_->inhibitorCount() == 0; }));
  EXPECT_FALSE(wakeAlarmSecondsLeft(daemonPid()));
  ASSERT_TRUE(logind_->emitPrepareForSleep(false));
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

TEST_F(DaemonE2E, APidFileTakenOverOrRemovedStopsTheDaemonAtItsNextPass) {
  startLogind();
  // A Wake job, so that a wake brings the next pass at once.
  storeJobs(Array{shellJob("wake", "Wake", Array{}, appendTo("woke", "x"))});
  struct Case {
    const char* what;
    std::function<void()> change;
    bool stops;
  } cases[] = {
      {"rewritten with its own id", [&] { root_.writeFile("/var/run/tolvernd.pid", "2\n"); },
       false},
      {"another id", [&] { root_.writeFile("/var/run/tolvernd.pid", "77\n"); }, true},
      {"removed", [&] { unlink(root_.at("/var/run/tolvernd.pid").c_str()); }, true},
  };
  // All rounds use one root and one logind mock; the log, the PID file and the posts are cleared
  // each time. The "another id" round, for one, leaves a file holding 77 behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(root_.at("/daemon.log").c_str());
    unlink(root_.at("/var/run/tolvernd.pid").c_str());
    posted_.clear();
    startDaemon();
    ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
    // A change before the first pass's end would be seen by that pass.
    ASSERT_TRUE(waitUntil([&] { return daemonWaitsInItsLoop(); }, 10)) << log();
    // File times advance in steps of a few milliseconds. A change made within the same step as the
    // daemon's own write would carry the same date, and the first case would then test nothing.
    usleep(20 * 1000);  // a new modification date
    c.change();
    // Earlier rounds leave their lines in this file, so the test waits for a change, not for
    // existence: the second round starts from "x\n" and waits for "x\nx\n".
    std::string woke = root_.readFile("/jobs/woke");
    ASSERT_TRUE(logind_->emitPrepareForSleep(false));
    // The job is expected to run even where the daemon is about to stop: the pass that follows the
    // wake still carries out its due job.
    ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/woke") != woke; }, 10)) << log();
    if (c.stops) {
      EXPECT_EQ(waitForEnd(), 0);
      EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
      if (std::string(c.what) == "another id") {
        EXPECT_EQ(root_.readFile("/var/run/tolvernd.pid"), "77\n") << "not ours: left alone";
      }
    } else {
      EXPECT_TRUE(daemonRunning());
      signalDaemon(SIGTERM);
      EXPECT_EQ(waitForEnd(), 0);
    }
  }
}

// "long" shows that the stop ends a running job, and "after" that the pass goes on. "after" lists
// all the days from 0 to 6, so that it is due whatever the day of the test.
TEST_F(DaemonE2E, SigtermDuringAPassStopsTheJobAndTheRestOfThePassStillRuns) {
  // The long job holds the pass for 30 seconds unless the stop ends it.
  // (A line after its sleep could still run: its shell is signalled after
  // the sleep, and may reach that line in between.)
  storeJobs(Array{shellJob("long", "Interval", Array{1},
                           appendTo("long", "started") + "\nexec sleep 30\n"),
                  shellJob("after", "Weekly", Array{0, 1, 2, 3, 4, 5, 6},
                           appendTo("after", "started") + "\nsleep 3\n" +
                               appendTo("after", "finished"))});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/long"); }, 15)) << log();
  pid_t pid = daemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The file exists as soon as the job's shell opens it; wait for the line.
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/after") == "started\n"; }, 15))
      << "the running job was stopped and the pass goes on with the jobs it found due\n"
      << log();
  // The PID file goes at the stop itself, while the process is still busy with the rest of its
  // pass.
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
  // The stop gave the signals their default actions back: a further
  // SIGTERM ends the process at once.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitForEnd(), 128 + SIGTERM);
  // The second SIGTERM comes during the job's 3-second sleep. Had the daemon waited for the job to
  // finish, "finished" would follow here and the status would not be 143.
  EXPECT_EQ(root_.readFile("/jobs/after"), "started\n");
}

TEST_F(DaemonE2E, AJobIsPausedOnBatteryAndContinuedOnMains) {
  // The job has a lasting part, an inner shell with its sleep, and a loop that starts a 0.2-second
  // sleep every 0.05 seconds, so about four of those live at a time. New processes keep appearing
  // while the tree is being stopped, and the loop never ends by itself.
  storeJobs(Array{shellJob("tree", "Interval", Array{1},
                           "sh -c 'sleep 60 & wait' &\n"
                           "while :; do sleep 0.2 & sleep 0.05; done")});
  startDaemon();
  pid_t pid = daemonPid();
  ASSERT_NE(pid, 0);
  pid_t job = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The job is the daemon's direct child. Three descendants mean that the inner shell, its
        // long sleep and at least one of the loop's sleeps can be there before the power changes.
        for (const ProcessRecord& p : liveDescendants(pid))
          if (p.parentPid == pid) job = p.pid;
        return job != 0 && liveDescendants(job).size() >= 3;
      },
      15));
  // The child's shell and its sleep last; the loop's sleeps come and go.
  setOnBattery(true);
  // The 2 stands for the two lasting descendants, the inner shell and its sleep.
  EXPECT_TRUE(waitUntil([&] { return wholeTreeStopped(job, 2); }, 20))
      << "stopped whole within a 10-second slice and the stop's wait";
  setOnBattery(false);
  EXPECT_TRUE(waitUntil([&] { return wholeTreeRunning(job); }, 15))
      << "continued within a 10-second slice";
  kill(pid, SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// A failed run of the daemon's is tried again by a timer of its own at the
// end of its delay, long before the daemon's minute comes round; once the
// try succeeds nothing more is pending.
TEST_F(DaemonE2E, AFailedRunIsTriedAgainAtTheEndOfItsDelay) {
  const std::string count = root_.at("/jobs/count");
  Dictionary flaky = shellJob("flaky", "Interval", Array{1},
                              "n=$(cat " + count + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                                  count + "; [ $n -ge 2 ]");
  flaky.set("retryCount", 2);
  flaky.set("retryDelay", 2);
  storeJobs(Array{flaky});
  startDaemon();
  ASSERT_GT(daemonPid(), 0);
  EXPECT_TRUE(waitUntil([&] { return root_.readFile("/jobs/count") == "2\n"; }, 30)) << log();
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::vector<std::string> history = storedHistory();
        return !history.empty() && history.back() == "Job flaky completed";
      },
      15))
      << log();
  EXPECT_THAT(storedHistory(),
              ::testing::Contains("Job flaky is tried again in 2 seconds (retry 1 of 2)"));
  kill(daemonPid(), SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_EQ(root_.readFile("/jobs/count"), "2\n");
}

// An administrator stops one job of the daemon's (TolvernTool -k, from
// outside the daemon's namespace): the daemon ends that job's whole tree,
// records it as stopped, goes on with the rest of its pass and keeps
// running.
TEST_F(DaemonE2E, AJobStoppedOnRequestEndsWholeAndTheDaemonGoesOn) {
  storeJobs(Array{shellJob("long", "Interval", Array{1},
                           appendTo("long", "started") + "\nsh -c 'sleep 300 & wait' &\nsleep 300 &\nwait"),
                  shellJob("after", "Weekly", Array{0, 1, 2, 3, 4, 5, 6}, appendTo("after", "ran"))});
  startDaemon();
  pid_t daemon = daemonPid();
  ASSERT_GT(daemon, 0);
  pid_t job = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const ProcessRecord& p : liveDescendants(daemon))
          if (p.parentPid == daemon) job = p.pid;
        return job != 0 && liveDescendants(job).size() >= 3;
      },
      15))
      << log();
  std::vector<pid_t> tree{job};
  for (const ProcessRecord& p : liveDescendants(job)) tree.push_back(p.pid);

  TokenStore tokens(TokenStore::defaultDirectory());
  std::string error;
  std::optional<AuthToken> token = tokens.mint(freshRecord(0, getpid()), &error);
  ASSERT_TRUE(token) << error;
  testing::RunOptions o;
  o.argv = {testing::builtProgram("TolvernTool"), "-k"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                                   "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
  o.stdinData = std::string(reinterpret_cast<const char*>(token->data()), token->size()) + "long";
  testing::RunResult stop = testing::runProcess(o);
  EXPECT_EQ(stop.exitStatus(), 0) << stop.err << log();
  // Each got its SIGTERM; on a busy machine its end may take a moment.
  for (pid_t pid : tree)
    EXPECT_TRUE(waitUntil(
        [&] {
          std::optional<ProcessRecord> p = readProcessRecord("/proc", pid);
          return !p || p->state == 'Z';
        },
        10))
        << "process " << pid << " of the tree lives on";
  ASSERT_TRUE(runLoopUntil([&] { return root_.exists("/jobs/after"); }, 15))
      << "the pass goes on\n" << log();
  ASSERT_TRUE(runLoopUntil([&] { return storedHistory().size() >= 5; }, 10));
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job long", "Job long completed",
                                           "Job long was stopped", "Starting job Job after",
                                           "Job after completed"));
  EXPECT_EQ(daemonPid(), daemon);
  EXPECT_TRUE(daemonServesItsControl());
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

TEST_F(DaemonE2E, TheDaemonOutlivesARestartOfTheSystemBus) {
  storeJobs(Array{});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  // The test's own connection is dropped before its bus goes away, and a new one is made below
  // without an observer. From here on uiUpdates no longer grows.
  center_->removeObserver(this);
  center_.reset();
  bus_.reset();
  // A socket file left behind would keep the new bus from binding to the same path. The path has
  // to stay the same because the running daemon got the address in its environment when it
  // started.
  unlink(root_.at("/bus/system_bus_socket").c_str());
  bus_ = std::make_unique<testing::PrivateBus>(root_.at("/bus"));
  ASSERT_TRUE(bus_->running());
  center_ = std::make_unique<DistributedNotificationCenter>(mainRunLoop(), bus_->address());
  EXPECT_TRUE(daemonRunning());
  // It subscribes again within its first retries (1, 2, 4 ... seconds).
  ASSERT_TRUE(runLoopUntil(
      [&] {
        // The bus does not keep a signal for a later subscriber, so a single post could be lost
        // before the daemon has subscribed again. It is repeated until the daemon is gone, with
        // daemonRunning's 0.3 seconds as the pause between posts.
        center_->postNotificationName(kStopDaemonNotification);
        return !daemonRunning();
      },
      20))
      << log();
  EXPECT_EQ(waitForEnd(), 0);
  EXPECT_THAT(messagesOf(2), Contains("Tolvern daemon stopped"));
}

TEST_F(DaemonE2E, ACorruptJobListGivesTheBuiltInJobsAndIsKeptAside) {
  std::string prefs = Preferences::domainFilePath();
  root_.writeFile(prefs.substr(root_.path().size()), "<plist><dict><key>Scheduled Jobs", 0644);
  // The built-in Unix jobs' program, where the package puts it.
  root_.makeDirs("/usr/libexec/tolvern");
  ASSERT_EQ(testing::runProcess({{"/bin/cp", testing::builtProgram("periodic"),
                                  root_.at("/usr/libexec/tolvern/periodic")}})
                .exitStatus(),
            0);
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return uiUpdates() >= 1; }, 10)) << log();
  EXPECT_TRUE(logShows("Starting job Daily Unix Maintenance", 15)) << log();
  bool keptAside = false;
  std::string folder = prefs.substr(0, prefs.rfind('/'));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) keptAside = true;
  EXPECT_TRUE(keptAside) << "the unreadable file is moved aside, not overwritten";
  EXPECT_TRUE(daemonRunning());
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 0);
}

// Killed in the middle of a job (kill -9, the out-of-memory killer), the
// daemon takes the job's processes with it, as the service manager ends
// them; the next daemon records the run as interrupted and runs the job
// again in its first pass.
TEST_F(DaemonE2E, ARunCutShortByTheDaemonsDeathIsRecordedAndRunAgain) {
  const std::string count = "$(wc -l < " + marker("long") + ")";
  storeJobs(Array{shellJob("long", "Interval", Array{1},
                           appendTo("long", "started") + "\nif [ \"" + count +
                               "\" -eq 1 ]; then exec sleep 30; fi")});
  startDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return root_.readFile("/jobs/long") == "started\n"; }, 15))
      << log();
  pid_t daemon = daemonPid();
  ASSERT_GT(daemon, 0);
  std::vector<ProcessRecord> jobProcesses = liveDescendants(daemon);
  ASSERT_FALSE(jobProcesses.empty());
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  for (const ProcessRecord& p : jobProcesses) kill(p.pid, SIGKILL);
  // Reaped, as the service manager sees it before it starts the next one:
  // until then its other threads may still hold its files, and its locks.
  ASSERT_TRUE(waitUntil([&] { return kill(daemon, 0) != 0; }, 10));

  startAnotherDaemon();
  ASSERT_TRUE(runLoopUntil([&] { return storedHistory().size() >= 3; }, 15)) << log();
  EXPECT_EQ(root_.readFile("/jobs/long"), "started\nstarted\n");
  EXPECT_THAT(storedHistory(), ElementsAre(StartsWith("Job long was interrupted (started "),
                                           "Starting job Job long", "Job long completed"));
  signalDaemon(SIGTERM);
  EXPECT_EQ(waitForEnd(), 128 + SIGKILL) << "the status is the first daemon's";
  EXPECT_THAT(log(), HasSubstr("Tolvern daemon stopped"));
}

}  // namespace
}  // namespace tolvern
