// The real tolvern-notify between a private system bus (with the product's
// bus policy) and a private session bus whose notification server is
// python3-dbusmock's: the real TolvernTool runs a job that fails, the agent
// shows it, and a click starts the settings program on that run. A notice
// from an ordinary user, a run that ends well and a notice while the
// setting is off show nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/job_notice.h"
#include "jobs/job_run_test_fixture.h"
#include "jobs/product_settings.h"
#include "jobs/run_journal.h"
#include "notify/notify_agent.h"
#include "platform/distributed_notification_center.h"
#include "platform/task.h"
#include "platform/token_store.h"
#include "testsupport/logind_mock.h"
#include "testsupport/notification_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::eventually;

// Runs the agent and TolvernTool as real processes and keeps everything they share under root_:
// settings, journal, log and both bus sockets. Each test stores its jobs, starts the agent, makes
// something happen on the system bus and then reads what reached the mock notification server on
// the session bus.
class NotifyAgentTest : public testing::JobRunFixture {
 protected:
  // Order matters here: each bus must run before anything is given its address, and the mock needs
  // the session bus. The root check comes before the base SetUp, so a skipped test has built
  // nothing.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (the tool runs as root)";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    // 1,000,000,000 ms is about eleven and a half days, so by default nobody is at the desktop.
    // The deadline test overwrites this file with 2000.
    root_.writeFile("/run/tolvern-test/idle-ms", "1000000000\n");
    root_.makeDirs("/bus-policy");
    // The system bus loads the policy file the product ships, so a change to that file that stops
    // the notices fails these tests.
    std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                               root_.at("/bus-policy/com.orvane.Tolvern.conf"));
    root_.makeDirs("/system-bus", 0755);
    root_.makeDirs("/session-bus", 0755);
    system_ = std::make_unique<testing::PrivateBus>(
        root_.at("/system-bus"), std::vector<std::string>{root_.at("/bus-policy")}, false);
    session_ = std::make_unique<testing::PrivateBus>(root_.at("/session-bus"));
    ASSERT_TRUE(system_->running() && session_->running());
    server_ = std::make_unique<testing::NotificationMock>(session_->address(), root_.at("/notify-calls"));
    ASSERT_TRUE(server_->running());
    // What a click starts: its arguments, one a line.
    root_.writeFile("/bin/fake-settings", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", 0755);
    // chmod is not subject to the umask, so the script is executable whatever mode the creation
    // above left.
    chmod(root_.at("/bin/fake-settings").c_str(), 0755);
  }

  void TearDown() override {
    // agent_ is null when SetUp skipped or the test ended before startAgent. The agent is ended
    // and waited for while both buses still run, since they go only with the members.
    if (agent_ && agent_->isRunning()) {
      agent_->terminate();
      agent_->waitUntilExit();
    }
    // gtest calls TearDown even after a skip in SetUp, when the base fixture was never set up.
    if (!IsSkipped()) JobRunFixture::TearDown();
  }

  // Launches the agent and returns once it owns its bus name; a notice sent earlier could be lost,
  // since a D-Bus signal is not kept for late listeners. It returns void because the ASSERT macros
  // need that.
  void startAgent() {
    agent_ = std::make_unique<Task>();
    agent_->setLaunchPath(testing::builtProgram("tolvern-notify"));
    // The script stands in for the settings program and writes its arguments to its own path plus
    // ".args", the file the click tests wait for.
    agent_->setArguments({"--settings-program", root_.at("/bin/fake-settings")});
    agent_->setEnvironment({"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                            "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address(),
                            "DBUS_SESSION_BUS_ADDRESS=" + session_->address()});
    // The tests read this log, both as failure detail and to see which notices the agent passed
    // over. The descriptor stays open until the method returns, past launch(), because the task is
    // given only its number.
    UniqueFd log(open(root_.at("/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    agent_->setStandardError(log.get());
    std::string error;
    ASSERT_TRUE(agent_->launch(&error)) << error;
    // It takes the name once it listens on the system bus.
    ASSERT_TRUE(eventually([&] { return server_->nameOwned(notify::kAgentBusName); }, 20));
  }

  // Mints a token straight into the store, which works without polkit because the test runs as
  // root. The bytes may include zeros, so the string is built with an explicit size. EXPECT is
  // used because ASSERT cannot return from a function with a result; a failed mint gives an empty
  // string.
  std::string authorizationForm() const {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size()) : "";
  }

  // Runs one job by hand: standard input carries the raw token bytes with the job's ID directly
  // after them. The tool is given no session bus address, so what it tells the agent travels over
  // the system bus.
  testing::RunResult runJob(const std::string& id) {
    testing::RunOptions o{.argv = {testing::builtProgram("TolvernTool"), "-x"},
                          .env = std::vector<std::string>{
                              "PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                              "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address()},
                          .stdinData = authorizationForm() + id};
    return testing::runProcess(o);
  }

  // Gives the ID of the journal's last run as 16 lowercase hex digits, padded with zeros: run 0x2a
  // becomes "000000000000002a". The buffer has 17 bytes for the closing zero. An unreadable or
  // empty journal gives "", which cannot match a real ID.
  std::string lastRunID() const {
    std::string error;
    std::optional<std::vector<RunRecord>> runs = RunJournal(RunJournal::defaultPath()).readRuns(&error);
    if (!runs || runs->empty()) return "";
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(runs->back().start.runID));
    return hex;
  }

  // Members are destroyed in reverse order: the agent's task first, then the mock, then the buses
  // they connect to. Keep the buses declared first.
  std::unique_ptr<testing::PrivateBus> system_;
  std::unique_ptr<testing::PrivateBus> session_;
  std::unique_ptr<testing::NotificationMock> server_;
  std::unique_ptr<Task> agent_;
};

TEST_F(NotifyAgentTest, AFailedRunIsShownAndAClickOpensTheWindowOnIt) {
  storeJobs(Array{shellJob("fails", "Interval", Array{1}, "exit 3"),
                  shellJob("ok", "Interval", Array{1}, "true")});
  startAgent();
  // The good run goes first, so a notification wrongly shown for it would already be counted when
  // the failure's arrives.
  ASSERT_EQ(runJob("ok").exitStatus(), 0);
  // The tool exits with 0 although the job's program exits with 3: its status does not carry the
  // job's result, which only the notice and the journal tell.
  ASSERT_EQ(runJob("fails").exitStatus(), 0);
  ASSERT_TRUE(eventually([&] { return !server_->notifyCalls().empty(); }, 20))
      << root_.readFile("/agent.log");
  std::vector<std::string> calls = server_->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1)) << "the run that ended well tells nothing";
  // In the desktop Notify call the number after the program's name is the notification to replace;
  // 0 asks for a new one.
  EXPECT_THAT(calls[0], HasSubstr("\"Tolvern\" 0 \"com.orvane.TolvernSettings\" \"Job fails failed\""));
  EXPECT_THAT(calls[0], HasSubstr("\"Its program ended with exit status 3."));
  // By the notification standard, "default" is the action a click on the notification itself
  // invokes.
  EXPECT_THAT(calls[0], HasSubstr("\"default\", \"Show the run\""));

  // dbusmock numbers its notifications from 1.
  const std::string run = lastRunID();
  // The run's ID was read before this click and before the second failure below, which adds a
  // newer run to the journal.
  ASSERT_TRUE(server_->click(1));
  ASSERT_TRUE(eventually([&] { return root_.exists("/bin/fake-settings.args"); }, 20))
      << root_.readFile("/agent.log");
  EXPECT_EQ(root_.readFile("/bin/fake-settings.args"), "--run\n" + run + "\n");

  // The job's next failure replaces the notification still shown.
  ASSERT_EQ(runJob("fails").exitStatus(), 0);
  ASSERT_TRUE(eventually([&] { return server_->notifyCalls().size() == 2; }, 20));
  // The 1 is the number the server gave the first notification, so the agent must have kept it for
  // the job.
  EXPECT_THAT(server_->notifyCalls()[1], HasSubstr("\"Tolvern\" 1 "));
}

// A job that starts past its deadline, while the person works, is told of
// once, with the run it starts.
TEST_F(NotifyAgentTest, AJobStartedPastItsDeadlineIsShownOnce) {
  root_.makeDirs("/run/tolvern-test");
  root_.writeFile("/run/tolvern-test/idle-ms", "2000\n");  // the person is at work
  // These two files imitate the kernel's power supply entries for a plugged-in mains adapter, so
  // the job sees a machine on mains power.
  root_.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
  root_.writeFile("/sys/class/power_supply/AC/online", "1\n");
  Dictionary late = shellJob("late", "Interval", Array{1}, "true");
  // The job would wait for an idle machine, but its last start lies ten days back and its deadline
  // is three days, so it must run now although the person is active.
  late.set("waitForIdle", true);
  late.set("idleTime", 300);
  late.set("deadlineDays", 3);
  late.set("lastRunStartDate", CalendarDate::date().dateByAddingDays(-10).asDate());
  storeJobs(Array{late});
  startAgent();
  // Unlike runJob, this passes neither a token nor a job ID: with -X the tool picks the job from
  // the stored ones itself.
  testing::RunResult run = testing::runProcess(testing::RunOptions{
      .argv = {testing::builtProgram("TolvernTool"), "-X"},
      .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                                      "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address()}});
  ASSERT_EQ(run.exitStatus(), 0) << run.err;
  ASSERT_TRUE(eventually([&] { return !server_->notifyCalls().empty(); }, 20))
      << root_.readFile("/agent.log");
  std::vector<std::string> calls = server_->notifyCalls();
  ASSERT_THAT(calls, SizeIs(1)) << "its run ended well: nothing more";
  EXPECT_THAT(calls[0], HasSubstr("\"Job late runs past its deadline\""));
  EXPECT_THAT(calls[0], HasSubstr("\"It has been due for 3 days or more, so it runs now"));
  ASSERT_TRUE(server_->click(1));
  ASSERT_TRUE(eventually([&] { return root_.exists("/bin/fake-settings.args"); }, 20));
  EXPECT_EQ(root_.readFile("/bin/fake-settings.args"), "--run\n" + lastRunID() + "\n");
}

// Anyone may emit a signal on the system bus: a notice from an ordinary
// user is passed over (one log line), and so is every notice while the
// setting is off.
TEST_F(NotifyAgentTest, OnlyRootsNoticesAreShownAndOnlyWhileTheSettingIsOn) {
  // The bus tells the agent the sender's user, so the notice has to come from a process that
  // really runs as someone else.
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  storeJobs(Array{shellJob("fails", "Interval", Array{1}, "exit 3")});
  startAgent();
  // The notice names a stored job and the setting has not been turned off yet, so its sender is
  // the only reason to drop it.
  const Dictionary forged{{"kind", kNoticeRunWentWrong}, {"jobID", "fails"},
                          {"jobName", "Your files are gone"}, {"result", "failed"}};
  // The child writes a byte to `posted` once its signal is sent. It then blocks reading `release`
  // until the parent closes the other end.
  int posted[2], release[2];
  ASSERT_EQ(pipe2(posted, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    // Stays connected until released, so the agent can ask who it is.
    close(posted[0]);
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file.
    close(release[1]);
    // The group is changed first, because after setuid the process may no longer change it. The
    // child leaves through _exit so that gtest's exit handlers and buffered output do not run
    // twice; codes 2 to 5 tell which step failed.
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(2);
    RunLoop loop;
    // Connecting after the change of user makes the bus record the ordinary user as the sender.
    DistributedNotificationCenter center(loop, system_->address());
    if (!center.postNotificationName(kJobNoticeNotification, &forged)) _exit(3);
    char c = 'x';
    if (write(posted[1], &c, 1) != 1) _exit(4);
    if (read(release[0], &c, 1) < 0) _exit(5);
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early ends the read below with 0 instead of
  // blocking it.
  close(posted[1]);
  close(release[0]);
  char c;
  EXPECT_EQ(read(posted[0], &c, 1), 1);
  // EXPECT rather than ASSERT, so that even on failure the child is still released and waited for.
  EXPECT_TRUE(eventually(
      [&] { return root_.readFile("/agent.log").find("Ignoring a notice from user") != std::string::npos; },
      20))
      << root_.readFile("/agent.log");
  // Closing the write end gives the child's read end of file, which returns 0 and lets it exit
  // with 0.
  close(release[1]);
  close(posted[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(root_.readFile("/agent.log"),
              HasSubstr("Ignoring a notice from user " + std::to_string(user->uid) +
                        ": only root's runners tell of jobs"));

  Preferences::shared().setValue(kNotifyOnFailureKey, Value(false));
  // The agent is another process, so the setting must be written out before the job runs.
  ASSERT_TRUE(Preferences::shared().synchronize());
  ASSERT_EQ(runJob("fails").exitStatus(), 0);
  // The setting on again: the next failure is shown, and only it.
  Preferences::shared().setValue(kNotifyOnFailureKey, Value(true));
  ASSERT_TRUE(Preferences::shared().synchronize());
  ASSERT_EQ(runJob("fails").exitStatus(), 0);
  ASSERT_TRUE(eventually([&] { return !server_->notifyCalls().empty(); }, 20));
  // Leaves a late second notification time to arrive, so that the count of one below also covers
  // the ordinary user's notice and the run made while the setting was off.
  usleep(300 * 1000);
  EXPECT_THAT(server_->notifyCalls(), SizeIs(1));
  EXPECT_THAT(server_->notifyCalls()[0], HasSubstr("\"Job fails failed\""));
}

TEST_F(NotifyAgentTest, OneAgentServesASession) {
  startAgent();
  // The second agent gets the same session bus and should find the name taken and end by itself
  // with status 0. The timeout bounds the test if it keeps running instead.
  testing::RunResult second = testing::runProcess(
      {.argv = {testing::builtProgram("tolvern-notify")},
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
                                       "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address(),
                                       "DBUS_SESSION_BUS_ADDRESS=" + session_->address()},
       .timeoutSeconds = 20});
  EXPECT_EQ(second.exitStatus(), 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("com.orvane.TolvernNotify is held by another agent of this session"));
  EXPECT_TRUE(agent_->isRunning());
}

}  // namespace
}  // namespace tolvern
