// Runs the real set-user-ID TolvernTool as an ordinary user (the account
// tolverntest) in the chrooted sandbox, as any local user may start root's
// maintenance with -X, and checks that nothing of the caller's process
// shapes or stops what root runs: the mode mask, working directory and
// limits, the caller's signals, pipes and terminal, the options after a word
// that is not one, a run lock left by a killed run, and an upgrade of the
// tool in the middle of a run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "jobs/job_run_test_fixture.h"
#include "platform/task.h"
#include "testsupport/run_process.h"
#include "testsupport/sandbox.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunOptions;
using testing::RunResult;

constexpr const char kTool[] = "/opt/tolvern/TolvernTool";

// Waits up to 10 seconds, inside a sandbox script, for the file $1.
constexpr const char kAwaitFunction[] =
    "await() { i=0; while [ ! -e \"$1\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; }\n";

// The line of /proc/PID/limits text `limits` that starts with `name`.
std::string limitLine(const std::string& limits, const std::string& name) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return line;
  return "";
}

// The soft and hard value of the line of limit `name` of /proc/PID/limits.
std::pair<std::string, std::string> limitValues(const std::string& line,
                                                const std::string& name) {
  if (line.size() < name.size()) return {};
  std::istringstream in(line.substr(name.size()));
  std::string soft, hard;
  in >> soft >> hard;
  return {soft, hard};
}

// The lower of two values of /proc/PID/limits.
std::string lowerLimit(const std::string& a, const std::string& b) {
  if (a == "unlimited") return b;
  if (b == "unlimited") return a;
  return std::stoull(a) < std::stoull(b) ? a : b;
}

std::string hostFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field `index` (1 for the pid, 3 for the state, ...) of /proc/PID/stat text.
std::string statField(const std::string& stat, int index) {
  if (index <= 2) return index == 1 ? stat.substr(0, stat.find(' ')) : "";
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) in >> field;
  return field;
}

class SetuidRunTest : public testing::JobRunFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!testing::Sandbox::available()) GTEST_SKIP() << "no mount namespaces here";
    user_ = testing::testUser();
    if (!user_) GTEST_SKIP() << "no test user";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    sandbox_ = std::make_unique<testing::Sandbox>(root_);
    sandbox_->installProgram(testing::builtProgram("TolvernTool"), "TolvernTool", 04755);
  }

  void TearDown() override {
    if (sandbox_) JobRunFixture::TearDown();
  }

  // A job of the sandbox: /bin/sh running /jobs/<id>.sh, logging to
  // /var/log/<id>.log, due now by its schedule.
  Dictionary job(const std::string& id, const std::string& type, const std::string& body) const {
    root_.writeFile("/jobs/" + id + ".sh", body + "\n", 0755);
    Dictionary job{{"id", id},
                   {"name", "Job " + id},
                   {"Schedule Type", type},
                   {"Schedule Info", type == "Weekly" ? Array{0, 1, 2, 3, 4, 5, 6} : Array{1}},
                   {"pathToScript", "/bin/sh"},
                   {"arguments", Array{"/jobs/" + id + ".sh"}},
                   {"logFileName", "/var/log/" + id + ".log"},
                   {"enabled", true},
                   {"waitForIdle", false},
                   {"runOnBattery", true}};
    return job;
  }

  // Runs `script` with /bin/sh in the sandbox, as the test user when
  // `asUser`, else as root. In the script $TOOL is the set-user-ID tool,
  // $AS_USER a prefix that runs a command as the test user, and await()
  // waits for a file.
  RunResult sandboxShell(const std::string& script, bool asUser = true) const {
    // The shell starts with every signal at its default action, as a user's
    // would, whatever this test process ignores.
    RunOptions o{.argv = {"/usr/bin/env", "--default-signal", "/bin/sh", "-c",
                          std::string(kAwaitFunction) + script},
                 .env = std::vector<std::string>{
                     "PATH=/usr/bin:/bin", std::string("TOOL=") + kTool,
                     "AS_USER=/usr/bin/setpriv --reuid=" + std::to_string(user_->uid) +
                         " --regid=" + std::to_string(user_->gid) + " --clear-groups --"},
                 .timeoutSeconds = 90};
    if (asUser) {
      o.uid = user_->uid;
      o.gid = user_->gid;
    }
    return sandbox_->run(o);
  }

  // A run lock entry as an older run left it: a directory dated two days ago.
  void leaveOldLock() const {
    std::string path = root_.at("/var/run/tolverntool");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ageEntry(path);
  }

  static void ageEntry(const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 2 * 86400;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string trimmed(const std::string& fixed) const {
    std::string text = root_.readFile(fixed);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::optional<testing::TestUser> user_;
  std::unique_ptr<testing::Sandbox> sandbox_;
};

// --- The caller's process state -------------------------------------------

TEST_F(SetuidRunTest, CallersModeMaskDirectoryAndLimitsStayOutOfRootsJobs) {
  storeJobs(Array{Value(job("state", "Interval",
                            "umask > /jobs/umask\n"
                            "pwd > /jobs/pwd\n"
                            "cat /proc/self/limits > /jobs/limits\n"
                            "echo data > /jobs/created-file\n"
                            "mkdir /jobs/created-dir"))});
  RunResult r = sandboxShell(
      "umask 000; ulimit -S -n 64; ulimit -S -s 1024; ulimit -S -f 64;"
      " cat /proc/self/limits > /tmp/caller-limits; cd /tmp && exec \"$TOOL\" -X");
  ASSERT_EQ(r.exitStatus(), 0) << r.err;

  EXPECT_EQ(trimmed("/jobs/umask"), "0022");
  EXPECT_EQ(trimmed("/jobs/pwd"), "/");
  struct stat st;
  ASSERT_EQ(stat(root_.at("/jobs/created-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(root_.at("/jobs/created-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Root's services get the limits of process 1; where the hard limit
  // cannot be raised (no CAP_SYS_RESOURCE here), the soft one goes as far as
  // the caller's hard limit lets it.
  std::string jobLimits = root_.readFile("/jobs/limits");
  std::string callerLimits = root_.readFile("/tmp/caller-limits");
  std::string serviceLimits = hostFile("/proc/1/limits");
  for (const char* name : {"Max open files", "Max stack size", "Max file size"}) {
    SCOPED_TRACE(name);
    auto [serviceSoft, serviceHard] = limitValues(limitLine(serviceLimits, name), name);
    auto [callerSoft, callerHard] = limitValues(limitLine(callerLimits, name), name);
    auto [jobSoft, jobHard] = limitValues(limitLine(jobLimits, name), name);
    ASSERT_NE(serviceSoft, "");
    ASSERT_NE(callerSoft, serviceSoft) << "the caller lowered it";
    EXPECT_TRUE(jobHard == serviceHard || jobHard == callerHard) << jobHard;
    EXPECT_EQ(jobSoft, jobHard == serviceHard ? serviceSoft : lowerLimit(serviceSoft, jobHard));
  }
}

// A relative program path would be found from the caller's directory; one
// found from "/" is refused as well, by -X before the job starts and by a
// root's -j of it.
// The daemon is root's, started by the service manager. An ordinary user
// can make the set-user-ID tool a child of process 1 too, by letting its
// parent end first (here process 1 of a pid namespace starts it as the
// user): that process must not become the daemon, which would run root's
// jobs with the service off and take the daemon's lock from the service.
TEST_F(SetuidRunTest, AnOrdinaryUsersToolUnderProcessOneDoesNotBecomeTheDaemon) {
  sandbox_->installProgram(testing::builtProgram("pid1_launcher"), "pid1_launcher", 0755);
  storeJobs(Array{Value(job("due", "Interval", "touch /jobs/ran"))});
  RunResult r = sandboxShell(
      "timeout 20 unshare --pid --fork --mount-proc --propagation unchanged /opt/tolvern/pid1_launcher $AS_USER \"$TOOL\""
      " < /dev/null; echo $? > /jobs/status",
      /*asUser=*/false);
  EXPECT_EQ(trimmed("/jobs/status"), "1") << r.err;
  EXPECT_THAT(r.err, HasSubstr("Not starting the daemon for user " + std::to_string(user_->uid)));
  EXPECT_THAT(r.err, Not(HasSubstr("Starting Tolvern daemon")));
  EXPECT_FALSE(root_.exists("/jobs/ran"));
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.pid"));
  EXPECT_FALSE(root_.exists("/var/run/tolvernd.lock"));
}

TEST_F(SetuidRunTest, RelativeProgramPathRunsNothing) {
  Dictionary users = job("users", "Interval", "");
  users.set("pathToScript", "bin/cleanup");
  users.set("arguments", Array{});
  Dictionary roots = job("roots", "Weekly", "");
  roots.set("pathToScript", "jobs/relative.sh");
  roots.set("arguments", Array{});
  root_.writeFile("/jobs/relative.sh", "#!/bin/sh\necho ran > /jobs/relative-ran\n", 0755);
  storeJobs(Array{Value(users), Value(roots)});

  RunResult r = sandboxShell(
      "mkdir -p /tmp/u/bin && printf '#!/bin/sh\\necho ran > /tmp/u/ran\\n' > /tmp/u/bin/cleanup &&"
      " chmod 755 /tmp/u/bin/cleanup && cd /tmp/u && exec \"$TOOL\" -X");
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_FALSE(root_.exists("/tmp/u/ran")) << "the user's own program ran as root";
  EXPECT_FALSE(root_.exists("/jobs/relative-ran"));
  EXPECT_THAT(r.err, HasSubstr("its program bin/cleanup is not an absolute path"));

  r = sandboxShell("cd / && exec \"$TOOL\" -j roots", /*asUser=*/false);
  EXPECT_EQ(r.exitStatus(), 126) << r.err;
  EXPECT_FALSE(root_.exists("/jobs/relative-ran"));
}

// A store too large to read within the caller's address-space limit.
TEST_F(SetuidRunTest, AddressSpaceLimitCannotMakeTheStoreLookCorrupt) {
  Dictionary kept = job("kept", "Interval", "true");
  kept.set("arguments", Array{"/jobs/kept.sh", std::string(8 << 20, 'a')});
  storeJobs(Array{Value(kept)});
  RunResult r = sandboxShell("ulimit -S -v 24000; exec \"$TOOL\" -X");
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  std::string folder = Preferences::domainFilePath();
  folder.erase(folder.rfind('/'));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().string().find(".corrupt-"), std::string::npos) << entry.path();
  EXPECT_TRUE(storedJob("kept"));
}

// The job shows what it inherited: the tool's core limit is off, the
// caller's comes back to the job, and both run at the lowest priority.
TEST_F(SetuidRunTest, CoreDumpsStayOffInTheToolAndTheCallersLimitReachesTheJob) {
  storeJobs(Array{Value(job("limits", "Interval",
                            "cat /proc/$PPID/limits > /jobs/tool-limits\n"
                            "cat /proc/self/limits > /jobs/job-limits\n"
                            "cat /proc/$PPID/stat > /jobs/tool-stat\n"
                            "cat /proc/$$/stat > /jobs/job-stat\n"
                            "env > /jobs/env"))});
  RunResult r = sandboxShell(
      "ulimit -c 2048; cat /proc/self/limits > /tmp/caller-limits; exec \"$TOOL\" -X");
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  constexpr const char kCore[] = "Max core file size";
  std::string callerCore = limitLine(root_.readFile("/tmp/caller-limits"), kCore);
  ASSERT_NE(limitValues(callerCore, kCore).first, "0");
  auto [toolSoft, toolHard] =
      limitValues(limitLine(root_.readFile("/jobs/tool-limits"), kCore), kCore);
  EXPECT_EQ(toolSoft, "0");
  EXPECT_EQ(toolHard, limitValues(callerCore, kCore).second);
  EXPECT_EQ(limitLine(root_.readFile("/jobs/job-limits"), kCore), callerCore);
  EXPECT_THAT(root_.readFile("/jobs/env"), Not(HasSubstr("TOLVERN_CORE_LIMIT")))
      << "the hand-over stays between the tool and its -j";
  EXPECT_EQ(statField(root_.readFile("/jobs/tool-stat"), 19), "19");
  EXPECT_EQ(statField(root_.readFile("/jobs/job-stat"), 19), "19");
}

// --- The caller's signals and terminal -------------------------------------

TEST_F(SetuidRunTest, HangUpEndsTheRunAndGivesTheLockBack) {
  storeJobs(Array{Value(
      job("long", "Interval", "touch /jobs/started\nsleep 1\ntouch /jobs/finished"))});
  RunResult r = sandboxShell(
      "$AS_USER \"$TOOL\" -X & tool=$!\n"
      "await /jobs/started\n"
      "kill -HUP $tool; wait $tool; echo $? > /jobs/status\n"
      "[ -e /var/run/tolverntool ] && echo held > /jobs/lock\n"
      "await /jobs/finished\n",
      /*asUser=*/false);
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(trimmed("/jobs/status"), "255");
  EXPECT_FALSE(root_.exists("/jobs/lock")) << "the lock outlived the run";
  EXPECT_TRUE(root_.exists("/jobs/finished")) << "the job goes on";
}

// The run logs a line (breaking an old lock) after the pipe's reader has
// gone: the write fails, the run goes on.
TEST_F(SetuidRunTest, ClosedPipeDoesNotEndTheRun) {
  storeJobs(Array{Value(job("due", "Interval", "touch /jobs/ran"))});
  leaveOldLock();
  RunResult r = sandboxShell("( sleep 0.3; \"$TOOL\" -X; echo $? > /tmp/status ) 2>&1 | true");
  EXPECT_EQ(trimmed("/tmp/status"), "0") << r.err;
  EXPECT_TRUE(root_.exists("/jobs/ran"));
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
}

// A file-size limit the caller lowered for good: where root cannot raise a
// hard limit (no CAP_SYS_RESOURCE), the store's write past it fails the run
// instead of SIGXFSZ ending it with the lock left behind.
TEST_F(SetuidRunTest, FileSizeLimitFailsWritesInsteadOfEndingTheRun) {
  Dictionary big = job("big", "Interval", "touch /jobs/ran");
  big.set("arguments", Array{"/jobs/big.sh", std::string(16 << 10, 'a')});
  storeJobs(Array{Value(big)});
  RunResult r = sandboxShell("ulimit -f 4; \"$TOOL\" -X; echo $? > /tmp/status");
  std::string status = trimmed("/tmp/status");
  EXPECT_TRUE(status == "0" || status == "1") << status << "\n" << r.err;
  EXPECT_TRUE(root_.exists("/jobs/ran"));
  EXPECT_FALSE(root_.exists("/var/run/tolverntool")) << "the lock outlived the run";
  EXPECT_TRUE(storedJob("big"));
}

// Interval timers outlive the exec of the tool; one the caller armed must
// not end root's run at a moment of the caller's choosing (here while the
// job runs; the processor-time timers are disarmed alike, but when they
// would fire depends on the scheduler's ticks).
TEST_F(SetuidRunTest, CallersIntervalTimerDoesNotEndTheRun) {
  storeJobs(Array{Value(job("long", "Interval", "sleep 0.5; touch /jobs/done"))});
  RunResult r = sandboxShell(
      "/usr/bin/python3 -c 'import os, signal, sys; signal.setitimer(signal.ITIMER_REAL, 0.2);"
      " os.execv(sys.argv[1], sys.argv[1:])' \"$TOOL\" -X");
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_TRUE(root_.exists("/jobs/done"));
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
}

// ^C, ^Z and a hang-up of the caller's terminal reach its process group and
// session only.
TEST_F(SetuidRunTest, JobRunsInASessionOfItsOwn) {
  storeJobs(Array{Value(job("session", "Interval",
                            "cat /proc/$$/stat > /jobs/job-stat\n"
                            "cat /proc/$PPID/stat > /jobs/tool-stat"))});
  RunResult r = sandboxShell("exec \"$TOOL\" -X");
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  std::string job = root_.readFile("/jobs/job-stat");
  std::string tool = root_.readFile("/jobs/tool-stat");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(statField(job, 6), statField(job, 1)) << "the job leads its session";
  EXPECT_EQ(statField(job, 5), statField(job, 1)) << "and its process group";
  EXPECT_NE(statField(job, 6), statField(tool, 6));
}

// ^Z at the caller's terminal, or a write to it from the background under
// "stty tostop", sends the tool a stop signal while it holds the run lock.
// The tool runs in a process group of its own, as a shell with job control
// starts it (the kernel discards stop signals to a group with no parent
// outside it in the session).
TEST_F(SetuidRunTest, TerminalStopSignalsDoNotStopTheRun) {
  storeJobs(Array{Value(job("long", "Interval", "touch /jobs/started\nsleep 0.5"))});
  RunResult r = sandboxShell(
      "/usr/bin/python3 -c 'import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])'"
      " $AS_USER \"$TOOL\" -X & tool=$!\n"
      "await /jobs/started\n"
      "for signal in TSTP TTOU; do\n"
      "  kill -$signal $tool; sleep 0.1\n"
      "  cut -d')' -f2 /proc/$tool/stat | cut -d' ' -f2 >> /jobs/tool-state\n"
      "  kill -CONT $tool\n"
      "done\n"
      "wait $tool; echo $? > /jobs/status\n",
      /*asUser=*/false);
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  std::string states = root_.readFile("/jobs/tool-state");
  EXPECT_EQ(std::count(states.begin(), states.end(), '\n'), 2) << states;
  EXPECT_THAT(states, Not(HasSubstr("T"))) << "the tool stopped";
  EXPECT_EQ(trimmed("/jobs/status"), "0");
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
}

// The caller's standard error takes nothing (a stopped terminal, here a
// full pipe). The run logs that the store does not parse while it holds the
// store's lock; root's next reader of the store (a -j) must still get the
// lock, and the run itself must end.
TEST_F(SetuidRunTest, StandardErrorThatTakesNothingStallsNobody) {
  storeJobs(Array{Value(job("due", "Interval", "true"))});
  root_.writeFile(Preferences::domainFilePath().substr(root_.path().size()), "not a plist");
  RunResult r = sandboxShell(
      "mkfifo /tmp/stopped; exec 3<>/tmp/stopped\n"
      "/usr/bin/python3 -c '\n"
      "import os\n"
      "fd = os.open(\"/tmp/stopped\", os.O_WRONLY | os.O_NONBLOCK)\n"
      "for size in (65536, 4096, 1):\n"
      "    try:\n"
      "        while True: os.write(fd, b\"x\" * size)\n"
      "    except BlockingIOError: pass\n"
      "'\n"
      "$AS_USER \"$TOOL\" -X 2>&3 & tool=$!\n"
      "i=0; while ! ls /Library/Preferences/ByHost | grep -q corrupt && [ $i -lt 100 ]; do\n"
      "  sleep 0.05; i=$((i+1)); done\n"
      "timeout 10 \"$TOOL\" -j none > /dev/null 2>&1; echo $? > /jobs/reader-status\n"
      "i=0; while kill -0 $tool 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
      "if kill -0 $tool 2>/dev/null; then echo stuck > /jobs/run; kill -KILL $tool;\n"
      "else echo ended > /jobs/run; fi\n",
      /*asUser=*/false);
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  // 127: it read the store to the end and found no such job (timeout's 124
  // would mean it waited for the lock).
  EXPECT_EQ(trimmed("/jobs/reader-status"), "127") << "root's reader waited for the lock";
  EXPECT_EQ(trimmed("/jobs/run"), "ended");
}

// The same full pipe, watched: whenever the tool waits for it to take a
// line (in poll), it holds no lock on the store, since the line it logged
// there goes out only after the lock is given back.
TEST_F(SetuidRunTest, LinesLoggedUnderTheStoresLockWaitForItsRelease) {
  root_.writeFile("/tmp/watch.py", R"(import os, platform, subprocess, time
polls = {"x86_64": ("7", "271"), "aarch64": ("73",)}.get(platform.machine())
if polls is None:
    print("skip")
    raise SystemExit
os.mkfifo("/tmp/stopped")
stopped = os.open("/tmp/stopped", os.O_RDWR)
filler = os.open("/tmp/stopped", os.O_WRONLY | os.O_NONBLOCK)
for size in (65536, 4096, 1):
    try:
        while True:
            os.write(filler, b"x" * size)
    except BlockingIOError:
        pass
tool = subprocess.Popen(os.environ["AS_USER"].split() + [os.environ["TOOL"], "-X"], stderr=stopped)
# The inode of the store's lock file (the flocks the tool holds on other
# files, such as what it publishes of its runs, are not the store's).
def store_lock():
    folder = "/Library/Preferences/ByHost"
    names = [n for n in os.listdir(folder) if n.endswith(".plist.lock")]
    return os.stat(os.path.join(folder, names[0])).st_ino if names else -1
# The system call the tool sleeps in, with its count of sleeps: the same
# pair before and after reading the locks means it slept in that one call
# all along, so the locks read are the ones it held while waiting there.
def sleeping():
    with open("/proc/%d/syscall" % tool.pid) as f:
        call = f.read()
    with open("/proc/%d/status" % tool.pid) as f:
        sleeps = [l for l in f if l.startswith("voluntary_ctxt_switches")]
    return call, sleeps
waits = held = 0
deadline = time.monotonic() + 20
while tool.poll() is None and time.monotonic() < deadline:
    try:
        before = sleeping()
        with open("/proc/locks") as f:
            locks = f.read().splitlines()
        after = sleeping()
        call = before[0].split()[0]
    except (OSError, IndexError):
        continue
    if call in polls and before == after:
        waits += 1
        held += any(l.split()[1:2] == ["FLOCK"] and l.split()[4] == str(tool.pid) and
                    l.split()[5].endswith(":%d" % store_lock()) for l in locks)
    time.sleep(0.001)
if tool.poll() is None:
    tool.kill()
print(waits, held, tool.wait())
)");
  // The tool waits on the full pipe once, for at most 100 ms: a watcher that
  // a busy machine kept from looking in that time saw no wait, and the run
  // is tried again from the same start, up to five times.
  int waits = 0, held = 0;
  for (int attempt = 0; attempt < 5 && waits == 0; ++attempt) {
    storeJobs(Array{Value(job("due", "Interval", "true"))});
    root_.writeFile(Preferences::domainFilePath().substr(root_.path().size()), "not a plist");
    unlink(root_.at("/tmp/stopped").c_str());
    RunResult r = sandboxShell("/usr/bin/python3 /tmp/watch.py", /*asUser=*/false);
    ASSERT_EQ(r.exitStatus(), 0) << r.err;
    if (r.out == "skip\n") GTEST_SKIP() << "poll's system call numbers unknown here";
    std::istringstream in(r.out);
    int runWaits = -1, runHeld = -1, status = -1;
    in >> runWaits >> runHeld >> status;
    ASSERT_GE(runWaits, 0) << r.out;
    waits += runWaits;
    held += runHeld;
    EXPECT_EQ(status, 0);
  }
  EXPECT_GT(waits, 0) << "the tool never waited for the pipe";
  EXPECT_EQ(held, 0) << "it waited while holding the store's lock";
}

// --- The run lock -----------------------------------------------------------

TEST_F(SetuidRunTest, LockOfAKilledRunIsBrokenAtOnce) {
  storeJobs(Array{Value(job("long", "Interval", "touch /jobs/started\nsleep 1")),
                  Value(job("later", "Weekly", "touch /jobs/later-ran"))});
  RunResult r = sandboxShell(
      "$AS_USER \"$TOOL\" -X & tool=$!\n"
      "await /jobs/started\n"
      "kill -KILL $tool; wait $tool\n"
      "$AS_USER \"$TOOL\" -X; echo $? > /jobs/status\n",
      /*asUser=*/false);
  EXPECT_EQ(trimmed("/jobs/status"), "0") << r.err;
  EXPECT_TRUE(root_.exists("/jobs/later-ran")) << "the second run did the rest";
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
  size_t first = r.err.find("Breaking the run lock");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Breaking the run lock", first + 1), std::string::npos) << "one line";
}

TEST_F(SetuidRunTest, OldLockThatIsAFullDirectoryIsBrokenFollowingNoLink) {
  storeJobs(Array{Value(job("due", "Interval", "touch /jobs/ran"))});
  root_.writeFile("/jobs/keep", "kept\n");
  root_.writeFile("/jobs/keepdir/file", "kept\n");
  std::string lock = root_.at("/var/run/tolverntool");
  root_.writeFile("/var/run/tolverntool/holder", "12345\n");
  root_.writeFile("/var/run/tolverntool/sub/deeper/file", "x\n");
  ASSERT_EQ(symlink("/jobs/keep", (lock + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/jobs/keepdir", (lock + "/dirlink").c_str()), 0);
  ageEntry(lock);

  RunResult r = sandboxShell("exec \"$TOOL\" -X");
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_TRUE(root_.exists("/jobs/ran"));
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
  EXPECT_EQ(root_.readFile("/jobs/keep"), "kept\n");
  EXPECT_EQ(root_.readFile("/jobs/keepdir/file"), "kept\n");
}

// --- Paths and options ------------------------------------------------------

// An upgrade replaces the tool by a rename while -X runs: the next job still
// starts, from the new file at the same path.
TEST_F(SetuidRunTest, JobsStillStartAfterTheToolWasReplacedByARename) {
  storeJobs(Array{
      Value(job("upgrade", "Interval",
                std::string("cp -p ") + kTool + " /opt/tolvern/.new && mv -f /opt/tolvern/.new " +
                    kTool + " && touch /jobs/replaced")),
      Value(job("after", "Weekly", "touch /jobs/after-ran"))});
  RunResult r = sandboxShell("exec \"$TOOL\" -X");
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  ASSERT_TRUE(root_.exists("/jobs/replaced"));
  EXPECT_TRUE(root_.exists("/jobs/after-ran")) << r.err;
}

TEST_F(SetuidRunTest, WordThatIsNotAnOptionEndsTheOptions) {
  storeJobs(Array{Value(job("due", "Interval", "touch /jobs/ran"))});
  for (const char* correct : {"", "POSIXLY_CORRECT=1 "}) {
    SCOPED_TRACE(correct);
    RunResult r = sandboxShell(std::string(correct) + "\"$TOOL\" foo -X");
    EXPECT_EQ(r.exitStatus(), 1) << r.err;
    EXPECT_FALSE(root_.exists("/jobs/ran"));
  }
}

// --- A root run ----------------------------------------------------------------

// A process of root's that another group started is dumpable, and its /proc
// files then carry that group; the tool makes itself not dumpable at once.
// Waiting for its authorization on standard input, it has not taken root's
// group yet.
TEST_F(SetuidRunTest, RootRunIsNotDumpable) {
  Task tool;
  tool.setLaunchPath("/usr/bin/setpriv");
  tool.setArguments({"--regid=" + std::to_string(user_->gid), "--clear-groups", "--",
                     testing::builtProgram("TolvernTool"), "-x"});
  tool.setEnvironment({"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path()});
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  tool.setStandardInput(input[0]);
  close(input[0]);
  ASSERT_TRUE(tool.launch());
  pid_t pid = tool.processIdentifier();
  auto waitingInRead = [&] {
    std::optional<ProcessRecord> record = readProcessRecord("/proc", pid);
    return record && record->commandName == "TolvernTool" && record->state == 'S';
  };
  ASSERT_TRUE(waitUntil(waitingInRead, 10));
  std::string status = "/proc/" + std::to_string(pid) + "/status";
  struct stat st;
  ASSERT_EQ(stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u) << "dumpable: its files carry the group it started with";
  std::string limits = hostFile("/proc/" + std::to_string(pid) + "/limits");
  EXPECT_EQ(limitValues(limitLine(limits, "Max core file size"), "Max core file size").first, "0");
  close(input[1]);
  ASSERT_TRUE(tool.waitUntilExit());
  EXPECT_EQ(tool.terminationStatus(), 2) << "no authorization came";
}

}  // namespace
}  // namespace tolvern
