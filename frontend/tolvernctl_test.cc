// tolvernctl end to end with the real TolvernTool, in a temporary root with a
// private bus that applies the product's bus policy: each command's output
// for a fixture job list, edits that reach the store and edits that are
// refused without touching it, a job run and followed, --json read by
// python3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "jobs/job_controller.h"
#include "jobs/run_state.h"
#include "platform/calendar_date.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::RunResult;

// 2024-01-02 03:04:05 UTC.
constexpr double kLastRun = 725857445;

// Copies the bus policy from the source tree into /bus-policy below the temporary root and returns
// that directory's full path for the private bus to load. It runs as part of building bus_, so
// before SetUp has checked for root. copy_file is called without options and throws when the
// target exists, so call this once per root.
std::string policyDirIn(const testing::TempRoot& root) {
  root.makeDirs("/bus-policy");
  std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                             root.at("/bus-policy/com.orvane.Tolvern.conf"));
  return root.at("/bus-policy");
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own root, bus
// and three-job store, and what one test edits is not seen by the next. The helpers fall into
// three groups: ctl and ctlOnTerminal run the command, python judges its JSON, and storeBytes and
// storedJobs look at the store behind the command's back.
class TolvernctlTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so both skips come before
  // anything is written. A failed ASSERT here also stops the body, so a test may count on the
  // store being filled and on list having succeeded once.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!bus_.running()) GTEST_SKIP() << "no dbus-daemon";
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    root_.makeDirs("/var/log");
    // The 600000 ms here are what the tests later expect as "600 s" from status and as
    // idleMilliseconds in its JSON. They are above the 300 s that JOB-A waits for. One test
    // deletes this file to make the idle time unreadable.
    root_.writeFile("/run/tolvern-test/idle-ms", "600000");
    root_.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
    root_.writeFile("/sys/class/power_supply/AC/online", "1\n");
    Preferences prefs(Preferences::domainFilePath());
    // The order of the three jobs matters, since tests reach them as index 0, 1 and 2. Between
    // them they cover an interval in days, weekdays and a wake. What they leave out matters as
    // well: JOB-B has no log file, and JOB-C has no arguments, log, idle or battery setting, so
    // the output has to fill these in. The apostrophe in JOB-B's argument is there to be quoted by
    // show.
    prefs.setValue(kScheduledJobsKey,
                   Value(Array{
                       Dictionary{{"name", "Nightly backup"}, {"id", "JOB-A"},
                                  {"pathToScript", "/bin/echo"},
                                  {"arguments", Array{Value("backup done")}},
                                  {"logFileName", root_.at("/var/log/backup.log")},
                                  {"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(2)}},
                                  {"enabled", true}, {"waitForIdle", true}, {"idleTime", 300},
                                  {"runOnBattery", false}, {"lastRunStartDate", Date{kLastRun}},
                                  {"lastRunEndDate", Date{kLastRun}}},
                       Dictionary{{"name", "Weekly report"}, {"id", "JOB-B"},
                                  {"pathToScript", "/usr/bin/perl"},
                                  {"arguments", Array{Value("/opt/it's.pl")}},
                                  {"Schedule Type", "Weekly"},
                                  {"Schedule Info", Array{Value(1), Value(4)}}, {"enabled", false},
                                  {"waitForIdle", false}, {"runOnBattery", true},
                                  {"JobVarValues",
                                   Dictionary{{"lang", Dictionary{{"varString", "en"},
                                                                  {"description", "Language"}}}}}},
                       Dictionary{{"name", "After wake"}, {"id", "JOB-C"},
                                  {"pathToScript", "/bin/true"}, {"Schedule Type", "Wake"},
                                  {"enabled", true}},
                   }));
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    // tolvernctl runs in a process of its own and sees only what has reached the store, so the
    // jobs must be written out before the first command below.
    ASSERT_TRUE(prefs.synchronize());
    // One read through the tool brings the list into its stored form, so the
    // store changes afterwards only by what a command stores.
    ASSERT_EQ(ctl({"list"}).exitStatus(), 0);
  }

  // Runs the built tolvernctl with its output captured and no terminal. TZ=UTC makes the fixture's
  // last run print as 2024-01-02 03:04 whatever zone the machine is in. TOLVERN_ROOT and the bus
  // address point it at this test's own root and bus, and TOLVERN_TOOL names the freshly built
  // tool. The two output streams stay apart in out and err, which many checks below rely on.
  RunResult ctl(std::vector<std::string> args) {
    testing::RunOptions o;
    o.argv = {testing::builtProgram("tolvernctl")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "TZ=UTC", "TOLVERN_ROOT=" + root_.path(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address(),
        "TOLVERN_TOOL=" + testing::builtProgram("TolvernTool")};
    return testing::runProcess(o);
  }

  // Runs tolvernctl on a terminal of `columns` columns with `extraEnv`;
  // what the terminal showed, its line ends as "\n".
  RunResult ctlOnTerminal(std::vector<std::string> args, unsigned short columns,
                          std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> argv = {testing::builtProgram("tolvernctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    // execve hands over exactly this environment, so a PAGER or NO_COLOR set for the person who
    // runs the tests does not reach the command. A test that wants one passes it in extraEnv. Keep
    // TZ, root, bus and tool in step with ctl, or the two helpers would look at different worlds.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin", "TZ=UTC", "TERM=xterm", "LANG=C.UTF-8",
        "TOLVERN_ROOT=" + root_.path(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address(),
        "TOLVERN_TOOL=" + testing::builtProgram("TolvernTool")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The pointers lead into the strings of argv and env, so neither vector may change from here
    // until execve. Both arrays are built before the fork, which leaves the child nothing to do
    // but exec, and both need the closing nullptr that tells execve where they end.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The window size is what the command can ask its terminal for. The columns decide how far the
    // list is cut, and the 24 rows leave the short fixture list room on one screen, so that less
    // can quit by itself.
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    // forkpty makes the new terminal the child's stdin, stdout and stderr at once. What the
    // command writes to either output stream therefore arrives mixed in result.out, and result.err
    // stays empty.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
      execve(cargv[0], cargv.data(), cenv.data());
      // Reached only when execve failed. _exit leaves without flushing stdio buffers copied from
      // the test process and without running its exit handlers, so the child cannot print test
      // output a second time. 127 is the shell's status for a command that could not be found.
      _exit(127);
    }
    RunResult result;
    if (pid < 0) return result;
    char buffer[4096];
    ssize_t n;
    // The terminal is read to its end before waitpid, because a child that has filled the
    // terminal's buffer would block and never exit. On Linux the read fails with EIO once the last
    // user of the other side has closed it, and that ends the loop. An interrupted read gives n <
    // 0 with EINTR and is tried again, hence the n > 0 test before the append.
    while ((n = read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
    close(terminal);
    waitpid(pid, &result.waitStatus, 0);
    // The terminal turns each "\n" that the command writes into "\r\n". Erasing one character at
    // the place found drops just the "\r", so "a\r\nb" becomes "a\nb". A "\r" without a "\n" after
    // it stays.
    for (size_t at; (at = result.out.find("\r\n")) != std::string::npos;) result.out.erase(at, 1);
    return result;
  }

  // Runs python3 on `json` with `script` (the parsed value is `d`).
  RunResult python(const std::string& json, const std::string& script) {
    testing::RunOptions o;
    // The script is appended to two lines that parse stdin into d. Output that is not valid JSON
    // makes json.load raise, and a failed assert raises too. Either way python3 exits with 1 and
    // puts the reason on stderr, so callers check the exit status and print err. Callers whose
    // script prints compare out instead.
    o.argv = {"/usr/bin/python3", "-c", "import json, sys\nd = json.load(sys.stdin)\n" + script};
    o.stdinData = json;
    return testing::runProcess(o);
  }

  // Reads the raw file rather than parsed values, so even a rewrite that stores equal values in
  // other bytes shows as a change. readFile takes a path below the root while domainFilePath()
  // gives a full one, so the root's own path is cut off the front: with a root of /tmp/r,
  // /tmp/r/a/b becomes /a/b.
  std::string storeBytes() const {
    return root_.readFile(Preferences::domainFilePath().substr(root_.path().size()));
  }
  // Opens a new Preferences object per call, so that it reads what a command in another process
  // has just stored. A missing key or a value that is no array gives an empty Array, so check the
  // size before indexing where the list may be short.
  Array storedJobs() {
    std::optional<Value> jobs = Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey);
    return jobs && jobs->isArray() ? jobs->array() : Array{};
  }

  testing::TempRoot root_;
  // The initialiser uses root_ twice, for its path and for the policy copied into it. Members are
  // built in the order they are declared, so root_ must stay above bus_. They are destroyed in
  // reverse, so the bus goes before the directory it works in.
  testing::PrivateBus bus_{root_.path(), {policyDirIn(root_)}, false};
};

// The texts are compared whole, spaces included, so a changed column or label must be changed here
// too. The values follow from the fixture: JOB-A last ran on 2024-01-02 and runs every 2 days, so
// it has been due since 2024-01-04 and reads "now". JOB-B is switched off and reads "disabled".
// JOB-C has no day of its own and reads "after a wake".
TEST_F(TolvernctlTest, ListAndShowDescribeTheFixtureJobs) {
  RunResult list = ctl({"list"});
  ASSERT_EQ(list.exitStatus(), 0) << list.err;
  // Not a terminal: nothing is cut, nothing coloured.
  EXPECT_EQ(list.out,
            "NAME            SCHEDULE                   LAST RUN          NEXT DUE      "
            "ENABLED  IDLE   BATTERY  STATE\n"
            "Nightly backup  every 2 days               2024-01-02 03:04  now           "
            "yes      300 s  waits\n"
            "Weekly report   every Monday and Thursday  never             disabled      "
            "no       no     runs\n"
            "After wake      after each wake            never             after a wake  "
            "yes      no     waits\n");

  RunResult show = ctl({"show", "JOB-B"});  // by id
  ASSERT_EQ(show.exitStatus(), 0) << show.err;
  // The command line is shown so that a shell would read it back as the same words. An apostrophe
  // cannot stand inside single quotes, so the quotes are closed, an escaped apostrophe follows,
  // and they are opened again: it's becomes 'it'\''s'. The path of perl needs no quotes and gets
  // none.
  EXPECT_EQ(show.out,
            "Name:             Weekly report\n"
            "Id:               JOB-B\n"
            "Schedule:         every Monday and Thursday\n"
            "Command:          /usr/bin/perl '/opt/it'\\''s.pl'\n"
            "Log file:         none\n"
            "Last run:         never\n"
            "Next due:         never (disabled)\n"
            "Enabled:          no\n"
            "Waits for idle:   no\n"
            "Runs on battery:  yes\n"
            "State:            not running\n"
            "Configuration values:\n"
            "  lang = en\n");
  EXPECT_EQ(ctl({"show", "Weekly report"}).out, show.out);  // by name

  // Each line is looked up on its own, so other lines may be added to status without breaking
  // this. The count reads 3 with 2 enabled since JOB-B is switched off, and the next due job is
  // JOB-A, the only one of the three that is due now.
  RunResult status = ctl({"status"});
  ASSERT_EQ(status.exitStatus(), 0) << status.err;
  EXPECT_NE(status.out.find("Service:       not installed\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Power:         mains\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Idle:          600 s\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Next due job:  Nightly backup (now)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Jobs:          3 (2 enabled)\n"), std::string::npos) << status.out;

  RunResult report = ctl({"report"});
  ASSERT_EQ(report.exitStatus(), 0) << report.err;
  // rfind with position 0 can match only at the very start of the text, so a result of 0 means
  // that the output begins with these lines. The same idiom is used for other beginnings further
  // down.
  EXPECT_EQ(report.out.rfind("Checking job dates only\nTolvern version: 2.1.1\n", 0), 0u) << report.out;
  EXPECT_NE(report.out.find("Job: After wake\n"), std::string::npos);
}

// Each row pairs a command line with a Python script that asserts on the parsed output. For list
// the set of keys must match exactly, and set(j) ^ keys in the failure message names those that
// are missing or extra, so a key added to a job's JSON must be added here as well. The scripts
// take today's date in UTC because ctl runs the command with TZ=UTC.
TEST_F(TolvernctlTest, JsonOutputIsReadByPython) {
  struct Case {
    std::vector<std::string> args;
    std::string check;
  } cases[] = {
      // Every job has every key; what it lacks is null, dates are ISO 8601,
      // and no value is prose ("never (disabled)") but the texts for people.
      {{"--json", "list"},
       "import re, datetime\n"
       "assert [j['name'] for j in d] == ['Nightly backup', 'Weekly report', 'After wake']\n"
       "keys = {'id', 'name', 'schedule', 'scheduleType', 'scheduleDays', 'program', 'arguments',\n"
       "        'command', 'logFile', 'lastRun', 'nextDue', 'dueNow', 'dueAfterWake', 'enabled',\n"
       "        'waitForIdle', 'idleSeconds', 'runsOnBattery', 'wakeToRun', 'configFile', 'configValues',\n"
       "        'managedBy', 'state', 'lastStartFailure', 'lastResult', 'runningSince', 'runBy',\n"
       "        'pausedBecause', 'deadlineDays', 'overdue', 'timeLimit', 'retryCount', 'retryDelay'}\n"
       "for j in d:\n"
       "    assert set(j) == keys, set(j) ^ keys\n"
       "    for k, v in j.items():\n"
       "        if k not in ('name', 'schedule', 'command') and isinstance(v, str):\n"
       "            assert '(' not in v and 'never' not in v, (k, v)\n"
       "today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()\n"
       "assert d[0]['lastRun'] == '2024-01-02T03:04:05Z' and d[0]['dueNow'] is True\n"
       "assert d[0]['nextDue'] == today and d[0]['logFile'].endswith('/var/log/backup.log')\n"
       "assert d[0]['idleSeconds'] == 300 and d[0]['waitForIdle'] is True\n"
       "assert d[1]['scheduleDays'] == [1, 4] and d[1]['configValues']['lang']['varString'] == 'en'\n"
       "assert d[1]['lastRun'] is None and d[1]['nextDue'] is None and d[1]['logFile'] is None\n"
       "assert d[1]['enabled'] is False and d[1]['dueNow'] is False\n"
       "assert d[2]['nextDue'] is None and d[2]['dueAfterWake'] is True\n"
       "assert d[2]['scheduleDays'] is None and d[2]['waitForIdle'] is False\n"
       "assert all(j['state'] == 'idle' and j['runningSince'] is None and j['runBy'] is None\n"
       "           and j['lastStartFailure'] is None and j['managedBy'] is None\n"
       "           and j['lastResult'] is None for j in d)\n"},
      {{"--json", "show", "After wake"},
       "assert d['id'] == 'JOB-C' and d['enabled'] is True and d['state'] == 'idle'\n"},
      {{"--json", "status"},
       "import datetime\n"
       "assert d['power'] == 'mains' and d['idleMilliseconds'] == 600000\n"
       "assert d['idleUnknownReason'] is None and d['serviceOn'] is None\n"
       "assert d['service'] == 'not installed' and d['daemonRunning'] is False\n"
       "assert d['nextDueJob']['id'] == 'JOB-A' and d['nextDueJob']['dueNow'] is True\n"
       "assert d['nextDueJob']['nextDue'] == datetime.datetime.now(datetime.timezone.utc).date().isoformat()\n"
       "assert d['jobs'] == 3 and d['enabledJobs'] == 2 and d['couldNotStart'] == []\n"},
      {{"--json", "history"}, "assert d == []\n"},
      {{"--json", "report"}, "assert d[0] == 'Checking job dates only'\n"},
      {{"--json", "show", "nobody"}, "assert 'no job has this name or id' in d['error']\n"},
      // --json may follow the command, and its operands.
      {{"show", "After wake", "--json"}, "assert d['id'] == 'JOB-C'\n"},
      {{"list", "--no-pager", "--json"}, "assert len(d) == 3\n"},
      {{"edit", "JOB-C", "--json", "--colour", "red"},
       "assert d['error'] == 'unknown option --colour (see --help)'\n"},
  };
  for (const Case& c : cases) {
    // The trace reads args[1] unchecked, so each row needs at least two arguments. The command's
    // own exit status is not checked, since some rows are refusals: with --json the error must
    // still be parseable, as an object with an "error" key on stdout.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = ctl(c.args);
    RunResult checked = python(r.out, c.check);
    EXPECT_EQ(checked.exitStatus(), 0) << r.out << checked.err;
  }
}

// Nobody is logged in, or logind cannot be asked: the idle time cannot be
// read. The person sees it as unknown, in words, and none of the probe's
// failure lines, whichever command shows what.
TEST_F(TolvernctlTest, AnUnreadableIdleTimeIsUnknownInWordsAndNoProbeLineIsShown) {
  unlink(root_.at("/run/tolvern-test/idle-ms").c_str());  // the private bus has no logind
  // The expectations in the lambda are not fatal, so one call reports all the probe texts it
  // finds. The search minds letter case and wording: the status line "Idle:          unknown" and
  // the report's "Idle time in ms: -1" are wanted and do not match "Idle time unknown".
  auto noProbeLines = [](const std::string& text) {
    for (const char* probeText : {"IOMasterPort", "IOServiceGetMatchingServices", "Nothing in iterator",
                                  "Property lookup", "Idle time unknown", "Power source unknown"})
      EXPECT_EQ(text.find(probeText), std::string::npos) << probeText << " in:\n" << text;
  };
  RunResult status = ctl({"status"});
  ASSERT_EQ(status.exitStatus(), 0) << status.err;
  // Daemon: must be the very first text on stdout, and err is checked to be empty below, so a
  // stray probe line in front of the table or on the other stream fails the test.
  EXPECT_EQ(status.out.rfind("Daemon:", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("Idle:          unknown (logind's list of sessions cannot be had)\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.err, "");
  noProbeLines(status.out);

  RunResult json = ctl({"--json", "status"});
  EXPECT_EQ(json.err, "");
  // In JSON the reason has a key of its own and the number is null, not -1 or a text, so a script
  // can tell "unknown" from a measured time. The Python literal is in double quotes because the
  // reason holds an apostrophe.
  RunResult checked = python(json.out,
                             "assert d['idleMilliseconds'] is None\n"
                             "assert d['idleUnknownReason'] == \"logind's list of sessions cannot be had\"\n");
  EXPECT_EQ(checked.exitStatus(), 0) << json.out << checked.err;

  // report keeps the bare -1 for an idle time that could not be read, as text and as JSON alike,
  // where status puts it in words. That value is part of its expected output, while the probe's
  // own lines are not.
  for (std::vector<std::string> args : {std::vector<std::string>{"report"},
                                        std::vector<std::string>{"--json", "report"}}) {
    RunResult report = ctl(args);
    ASSERT_EQ(report.exitStatus(), 0) << report.err;
    EXPECT_NE(report.out.find("Idle time in ms: -1"), std::string::npos) << report.out;
    EXPECT_EQ(report.err, "");
    noProbeLines(report.out);
  }
  RunResult report = ctl({"--json", "report"});
  // The JSON report is an array with one string per line, so "in d" asks for a whole line equal to
  // this text. That is stricter than the search for a substring in the loop above.
  checked = python(report.out, "assert d[0] == 'Checking job dates only' and 'Idle time in ms: -1' in d\n");
  EXPECT_EQ(checked.exitStatus(), 0) << report.out << checked.err;

  // JOB-A waits for 300 s of idle time, so these two commands show a job whose condition cannot be
  // measured now. They must still succeed and keep quiet about it on both streams.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"show", "JOB-A"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    noProbeLines(r.out);
  }
}

TEST_F(TolvernctlTest, EditsReachTheStore) {
  // One add that sets nearly every kind of field. "--arg -mtime" shows that a value may begin with
  // a hyphen and is still taken as the argument. "--days 1,15" must become two numbers, and
  // "--config depth=2" a dictionary entry whose description falls back to the name of the value.
  RunResult add = ctl({"add", "--name", "Clean tmp", "--program", "/usr/bin/find",
                       "--arg", "/tmp", "--arg", "-mtime", "--schedule", "monthly",
                       "--days", "1,15", "--battery", "yes", "--config", "depth=2",
                       "--log", root_.at("/var/log/clean.log")});
  ASSERT_EQ(add.exitStatus(), 0) << add.err;
  EXPECT_EQ(add.out.rfind("Added job \"Clean tmp\" (", 0), 0u) << add.out;
  Array jobs = storedJobs();
  ASSERT_EQ(jobs.size(), 4u);
  // A copy, not a reference, because jobs is assigned anew after the next edits and the id stored
  // here is compared with the edited job's at the end. The new job is at index 3, behind the three
  // of the fixture.
  const Dictionary added = jobs[3].dictionary();
  EXPECT_EQ(added.find("Schedule Type")->string(), "Monthly");
  EXPECT_EQ(added.find("Schedule Info")->array(), (Array{Value(1), Value(15)}));
  EXPECT_EQ(added.find("arguments")->array(), (Array{Value("/tmp"), Value("-mtime")}));
  EXPECT_EQ(*added.find("runOnBattery"), Value(true));
  EXPECT_EQ(added.find("JobVarValues")->dictionary(),
            (Dictionary{{"depth", Dictionary{{"varString", "2"}, {"description", "depth"}}}}));

  // The job is renamed and rescheduled in one edit. A change of schedule type comes with its own
  // --days, since the days 1 and 15 belonged to the months. "sat" is stored as 6, because the week
  // is counted from Sunday as 0.
  ASSERT_EQ(ctl({"edit", "Clean tmp", "--name", "Clean /tmp", "--schedule", "weekly", "--days",
                 "sat"}).exitStatus(), 0);
  ASSERT_EQ(ctl({"disable", "Nightly backup"}).exitStatus(), 0);
  ASSERT_EQ(ctl({"enable", "JOB-B"}).exitStatus(), 0);
  ASSERT_EQ(ctl({"remove", "After wake"}).exitStatus(), 0);
  jobs = storedJobs();
  // Four jobs less the removed "After wake" leave three, and the added job moves up from index 3
  // to index 2. The first two keep their places, so their order in the store is not disturbed by
  // edits.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(*jobs[0].dictionary().find("enabled"), Value(false));
  EXPECT_EQ(*jobs[1].dictionary().find("enabled"), Value(true));
  EXPECT_EQ(jobs[2].dictionary().find("name")->string(), "Clean /tmp");
  EXPECT_EQ(jobs[2].dictionary().find("Schedule Info")->array(), Array{Value(6)});
  // Everything else of the edited job is as it was.
  EXPECT_EQ(jobs[2].dictionary().find("id")->string(), added.find("id")->string());
  EXPECT_EQ(jobs[2].dictionary().find("arguments")->array(), (Array{Value("/tmp"), Value("-mtime")}));
}

TEST_F(TolvernctlTest, RefusedEditsLeaveTheStoreByteForByte) {
  // Taken once before the loop and compared after each row, so the trace names the first row that
  // wrote something.
  const std::string before = storeBytes();
  // Each row should be wrong in one way, so that the reason found is the one it means to test.
  // This is why the row with "--days 0" also gives a log file, without which a new job is refused
  // for another reason. "1,7" comes without --schedule and is judged by the type the job already
  // has: Weekly report takes 0 to 6, so 1 passes and 7 does not.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"edit", "No such job", "--enabled", "no"}, "job \"No such job\": no job has this name or id"},
      {{"edit", "Weekly report", "--days", "1,7"}, "7 is outside 0 (Sunday) to 6 (Saturday)"},
      {{"edit", "Nightly backup", "--schedule", "monthly", "--days", "32"}, "32 is outside 1 to 31"},
      {{"edit", "Nightly backup", "--program", "backup.sh"}, "program: \"backup.sh\" is not an absolute path"},
      {{"edit", "Nightly backup", "--schedule", "weekly"}, "needs --days (an empty schedule never runs)"},
      {{"edit", "Nightly backup", "--name", "Weekly report"}, "another job is already called"},
      {{"edit", "Nightly backup", "--idle-seconds", "soon"}, "--idle-seconds:"},
      {{"edit", "Nightly backup", "--colour", "red"}, "unknown option --colour"},
      {{"edit", "Nightly backup"}, "nothing to change"},
      {{"add", "--name", "X"}, "--program: a new job needs a program"},
      {{"add", "--program", "/bin/true"}, "--name: a new job needs a name"},
      {{"add", "--name", "X", "--program", "/bin/true", "--log", root_.at("/var/log/x.log"),
        "--schedule", "monthly", "--days", "0"},
       "0 is outside 1 to 31"},
      {{"remove"}, "name one job"},
      {{"service", "maybe"}, "service: say on or off"},
      {{"history", "--since", "last week"}, "--since: \"last week\" is not a date"},
  };
  for (const Case& c : cases) {
    // The row with "remove" alone has no second argument, so the trace looks at the size before it
    // reads one.
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = ctl(c.args);
    // Status 2 marks a command line that was refused. Other failures have other numbers in the
    // tests below: 1 when the thing asked for cannot be done, as with a job that is already
    // running, and 3 when a job was run and went wrong.
    EXPECT_EQ(r.exitStatus(), 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(storeBytes(), before);
  }
}

// A deadline is set, shown (the fixture's backup, last run in 2024, is long
// overdue), removed, and refused out of its range without touching the store.
TEST_F(TolvernctlTest, ADeadlineIsSetShownAsOverdueAndRemoved) {
  // The fixture's backup became due on 2024-01-04, so with a deadline of 3 days it has long been
  // late. Nothing else about the job changes, which is why the list row still begins with "yes
  // 300 s  waits" and differs only in its state.
  RunResult edit = ctl({"edit", "Nightly backup", "--deadline-days", "3"});
  ASSERT_EQ(edit.exitStatus(), 0) << edit.err;
  const Array jobs = storedJobs();
  ASSERT_FALSE(jobs.empty());
  // find gives a null pointer for an absent key, so this check must be fatal: the next line
  // dereferences the result.
  ASSERT_NE(jobs[0].dictionary().find("deadlineDays"), nullptr);
  EXPECT_EQ(*jobs[0].dictionary().find("deadlineDays"), Value(3));

  RunResult list = ctl({"list"});
  EXPECT_NE(list.out.find("yes      300 s  waits    overdue\n"), std::string::npos) << list.out;
  RunResult show = ctl({"show", "Nightly backup"});
  EXPECT_NE(show.out.find("Runs on battery:  no\n"
                          "Deadline:         3 days (overdue: it does not wait for idle)\n"
                          "State:            not running\n"),
            std::string::npos)
      << show.out;
  RunResult checked = python(ctl({"--json", "list"}).out,
                             "assert d[0]['deadlineDays'] == 3 and d[0]['overdue'] is True\n"
                             "assert d[1]['deadlineDays'] is None and d[1]['overdue'] is False\n");
  EXPECT_EQ(checked.exitStatus(), 0) << checked.err;

  // Not due long enough yet: a deadline, not overdue.
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--deadline-days", "3650"}).exitStatus(), 0);
  EXPECT_NE(ctl({"show", "Nightly backup"}).out.find("Deadline:         3650 days\n"), std::string::npos);
  EXPECT_EQ(ctl({"list"}).out.find("overdue"), std::string::npos);

  const std::string before = storeBytes();
  // A fraction, one more than the greatest value, a negative number and a word. The refused text
  // is quoted back in the message, so each value also proves that the message names what was
  // typed.
  for (const char* refused : {"0.5", "3651", "-1", "soon"}) {
    RunResult r = ctl({"edit", "Nightly backup", "--deadline-days", refused});
    EXPECT_EQ(r.exitStatus(), 2) << refused;
    EXPECT_NE(r.err.find(std::string("--deadline-days: \"") + refused +
                         "\" is not a whole number of days from 1 to 3650, or none"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(storeBytes(), before);
  }

  // "0" is outside the range the message names, yet it is not refused: like "none" it takes the
  // deadline away. The key must be gone from the stored job, not kept with a zero.
  for (const char* none : {"none", "0"}) {
    ASSERT_EQ(ctl({"edit", "Nightly backup", "--deadline-days", none}).exitStatus(), 0);
    EXPECT_EQ(storedJobs()[0].dictionary().find("deadlineDays"), nullptr) << none;
  }
  EXPECT_EQ(ctl({"show", "Nightly backup"}).out.find("Deadline:"), std::string::npos);
}

// The time limit is set, shown and removed like any field; what is out of
// its range or no whole number is refused by name and stores nothing.
TEST_F(TolvernctlTest, ATimeLimitIsSetShownAndRemoved) {
  // The limit is given in seconds and stored as the same number, without conversion. The JSON
  // check reads the second job as well, where a limit that was not set must be null and not 0.
  RunResult edit = ctl({"edit", "Nightly backup", "--time-limit", "3600"});
  ASSERT_EQ(edit.exitStatus(), 0) << edit.err;
  Array jobs = storedJobs();
  ASSERT_FALSE(jobs.empty());
  ASSERT_NE(jobs[0].dictionary().find("timeLimit"), nullptr);
  EXPECT_EQ(*jobs[0].dictionary().find("timeLimit"), Value(3600));
  RunResult show = ctl({"show", "Nightly backup"});
  EXPECT_NE(show.out.find("Time limit:       3600 seconds\n"), std::string::npos) << show.out;
  RunResult checked = python(ctl({"--json", "list"}).out,
                             "assert d[0]['timeLimit'] == 3600 and d[1]['timeLimit'] is None\n");
  EXPECT_EQ(checked.exitStatus(), 0) << checked.err;

  const std::string before = storeBytes();
  // 31622401 is one above the greatest value that the message names. The number is not cut down to
  // the limit but refused, and the limit of 3600 that was set before must survive, which the byte
  // comparison shows.
  for (const char* refused : {"0.5", "31622401", "-1", "an hour"}) {
    RunResult r = ctl({"edit", "Nightly backup", "--time-limit", refused});
    EXPECT_EQ(r.exitStatus(), 2) << refused;
    EXPECT_NE(r.err.find(std::string("--time-limit: \"") + refused +
                         "\" is not a whole number of seconds from 1 to 31622400, or none"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(storeBytes(), before);
  }
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--time-limit", "none"}).exitStatus(), 0);
  jobs = storedJobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].dictionary().find("timeLimit"), nullptr);
  EXPECT_EQ(ctl({"show", "Nightly backup"}).out.find("Time limit:"), std::string::npos);
}

// Retries and their delay: set, shown with the default delay until one is
// given, refused out of range, removed.
TEST_F(TolvernctlTest, RetriesAreSetShownAndRemoved) {
  // Only the count is given, so the stored job has no delay yet and show falls back to 60 seconds.
  // The text therefore tells what will apply, not just what is stored.
  RunResult edit = ctl({"edit", "Nightly backup", "--retries", "3"});
  ASSERT_EQ(edit.exitStatus(), 0) << edit.err;
  EXPECT_NE(ctl({"show", "Nightly backup"})
                .out.find("Retries:          3 times, each 60 seconds after a failed try\n"),
            std::string::npos);
  // A delay of 0 is a real setting, a retry at once, and is stored as 0. This differs from the
  // deadline, where 0 removes the key. The retry count from the edit before must still be 3, since
  // an edit touches only the fields it names.
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--retry-delay", "0"}).exitStatus(), 0);
  Array jobs = storedJobs();
  ASSERT_FALSE(jobs.empty());
  ASSERT_NE(jobs[0].dictionary().find("retryDelay"), nullptr);
  EXPECT_EQ(*jobs[0].dictionary().find("retryCount"), Value(3));
  EXPECT_EQ(*jobs[0].dictionary().find("retryDelay"), Value(0));
  RunResult checked = python(ctl({"--json", "show", "Nightly backup"}).out,
                             "assert d['retryCount'] == 3 and d['retryDelay'] == 0\n");
  EXPECT_EQ(checked.exitStatus(), 0) << checked.err;

  const std::string before = storeBytes();
  // The same check serves both options, so the expected message is put together from the option's
  // name and the value. Only its beginning is compared, because the permitted range that follows
  // differs between the two.
  const std::pair<const char*, const char*> refused[] = {
      {"--retries", "101"}, {"--retries", "-2"}, {"--retry-delay", "86401"}, {"--retry-delay", "x"}};
  for (const auto& [option, value] : refused) {
    RunResult r = ctl({"edit", "Nightly backup", option, value});
    EXPECT_EQ(r.exitStatus(), 2) << option << " " << value;
    EXPECT_NE(r.err.find(std::string(option) + ": \"" + value + "\" is not a whole number"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(storeBytes(), before);
  }
  // Each option has its own word for taking a setting back: "none" for the count and "default" for
  // the delay. Both are given in one edit, after which neither key may be left in the stored job
  // and show drops the line.
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--retries", "none", "--retry-delay", "default"}).exitStatus(), 0);
  jobs = storedJobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].dictionary().find("retryCount"), nullptr);
  EXPECT_EQ(jobs[0].dictionary().find("retryDelay"), nullptr);
  EXPECT_EQ(ctl({"show", "Nightly backup"}).out.find("Retries:"), std::string::npos);
}

// A job dropped into /etc/tolvern/jobs.d by configuration management shows
// with its file, runs, keeps its run dates apart from the stored list, and
// is refused every change; a bad file beside it is left out and changes
// nothing else.
TEST_F(TolvernctlTest, AManagedJobIsShownAndRunButNeverChanged) {
  // Written in the keys of a stored job but placed in a file of its own, with an id that the
  // fixture does not use. It runs each day and has never run, so it is due at once. The second
  // file is cut off in the middle of its XML and must cost neither the good file nor the stored
  // jobs their place in the list.
  Dictionary managed{{"name", "Fleet backup"}, {"id", "MANAGED-1"}, {"pathToScript", "/bin/echo"},
                     {"arguments", Array{Value("fleet")}},
                     {"logFileName", root_.at("/var/log/fleet.log")},
                     {"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(1)}},
                     {"enabled", true}, {"waitForIdle", false}};
  root_.writeFile("/etc/tolvern/jobs.d/backup.plist", writeXmlPropertyList(Value(managed)));
  root_.writeFile("/etc/tolvern/jobs.d/broken.plist", "<plist><dict><key>id</key>");
  const std::string before = storeBytes();

  RunResult list = ctl({"list"});
  ASSERT_EQ(list.exitStatus(), 0) << list.err;
  // The column MANAGED BY appears only when there is a managed job: the first test compares the
  // same list without it. A row of a stored job ends right after its last filled column, so the
  // expected text for Nightly backup has a line end directly after "waits".
  EXPECT_NE(list.out.find("  BATTERY  STATE  MANAGED BY\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\nNightly backup  every 2 days               2024-01-02 03:04  now           "
                          "yes      300 s  waits\n"),
            std::string::npos)
      << "no file for a job of the stored list\n"
      << list.out;
  EXPECT_NE(list.out.find("\nFleet backup    every day                  never             now"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  /etc/tolvern/jobs.d/backup.plist\n"), std::string::npos) << list.out;
  RunResult show = ctl({"show", "Fleet backup"});
  EXPECT_NE(show.out.find("Managed by:       /etc/tolvern/jobs.d/backup.plist (read-only here)\n"),
            std::string::npos)
      << show.out;
  RunResult json = ctl({"--json", "show", "Fleet backup"});
  // The path is shown as it is below the root, without the temporary directory in front, so it
  // reads as it would on a real system.
  EXPECT_EQ(python(json.out, "print(d['managedBy'])").out, "/etc/tolvern/jobs.d/backup.plist\n");

  // Three commands that would change the job in different ways, two finding it by name and one by
  // id. They must fail with the same reason, which names the file to edit instead.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"edit", "Fleet backup", "--enabled", "no"},
        {"disable", "Fleet backup"}, {"remove", "MANAGED-1"}}) {
    SCOPED_TRACE(args.front());
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus(), 2) << r.err;
    EXPECT_NE(r.err.find("it is managed by /etc/tolvern/jobs.d/backup.plist (configuration "
                         "management) and can be changed only there"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(storeBytes(), before);
  }
  // Another job is still added as ever, and the managed one is not stored.
  ASSERT_EQ(ctl({"add", "--name", "Mine", "--program", "/bin/true", "--log",
                 root_.at("/var/log/mine.log")}).exitStatus(),
            0);
  for (const Value& job : storedJobs())
    EXPECT_NE(job.dictionary().find("id")->string(), "MANAGED-1");

  RunResult run = ctl({"run", "Fleet backup"});
  ASSERT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_EQ(run.out, "Running job \"Fleet backup\"...\nfleet\nJob \"Fleet backup\" has ended.\n");
  // The dates of a managed job are kept under a key of their own, in a dictionary from job id to
  // dates. The list is checked once more below, because storing the dates is another moment at
  // which the job could slip into it.
  std::optional<Value> state =
      Preferences(Preferences::domainFilePath()).copyValue("Managed job state");
  ASSERT_TRUE(state && state->isDictionary());
  const Value* dates = state->dictionary().find("MANAGED-1");
  ASSERT_TRUE(dates && dates->isDictionary());
  EXPECT_TRUE(dates->dictionary().find("lastRunStartDate"));
  EXPECT_TRUE(dates->dictionary().find("lastRunEndDate"));
  for (const Value& job : storedJobs())
    EXPECT_NE(job.dictionary().find("id")->string(), "MANAGED-1");
  // The run dates reach the job as every reader of the list sees it.
  RunResult after = ctl({"--json", "show", "Fleet backup"});
  // The job's interval is one day and it has just run, so it is no longer due. That shows that the
  // separately kept dates are joined to the job when it is read, and not merely stored.
  EXPECT_EQ(python(after.out, "print(d['dueNow'] is False, d['lastRun'] is not None)").out,
            "True True\n")
      << after.out;
}

// --wake-to-run stores "wakeToRun" as it is named; show and list tell it
// only where a job asks, so the others read as before; a job run after each
// wake has no day to wake the computer for, and says so.
TEST_F(TolvernctlTest, WakeToRunIsStoredAndShownOnlyForAJobThatAsks) {
  // Taken before any change and compared near the end, so the test proves that the list returns to
  // exactly this text once no job asks to wake the computer.
  const std::string plainList = ctl({"list"}).out;
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--wake-to-run", "yes"}).exitStatus(), 0);
  std::optional<Value> jobs = Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey);
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(*jobs->array()[0].dictionary().find("wakeToRun"), Value(true));
  EXPECT_FALSE(jobs->array()[1].dictionary().contains("wakeToRun")) << "other jobs are left alone";
  RunResult shown = ctl({"show", "Nightly backup"});
  EXPECT_NE(shown.out.find("\nWakes the computer:  yes, from sleep on mains power, for its due days\nState:"),
            std::string::npos)
      << shown.out;
  EXPECT_EQ(python(ctl({"--json", "list"}).out, "print([j['wakeToRun'] for j in d])").out,
            "[True, False, False]\n");
  // One job that asks brings the column WAKES in for the whole table, between BATTERY and STATE,
  // and the other rows then say "no". The first test holds the same table without the column.
  EXPECT_EQ(ctl({"list"}).out,
            "NAME            SCHEDULE                   LAST RUN          NEXT DUE      "
            "ENABLED  IDLE   BATTERY  WAKES  STATE\n"
            "Nightly backup  every 2 days               2024-01-02 03:04  now           "
            "yes      300 s  waits    yes\n"
            "Weekly report   every Monday and Thursday  never             disabled      "
            "no       no     runs     no\n"
            "After wake      after each wake            never             after a wake  "
            "yes      no     waits    no\n");

  // The edit is accepted with status 0 although it can have no effect, and the warning goes to
  // stderr. Show then explains the "no", and the JSON reports what applies, which is false, and
  // not what was asked for.
  RunResult pointless = ctl({"edit", "After wake", "--wake-to-run", "yes"});
  ASSERT_EQ(pointless.exitStatus(), 0) << pointless.err;
  EXPECT_THAT(pointless.err, ::testing::HasSubstr("tolvernctl: warning: wake to run: a job run after "
                                                  "each wake has no due day to wake the computer for"));
  // Said once, when it is asked for: another edit of the job says nothing of it.
  EXPECT_EQ(ctl({"edit", "After wake", "--idle-seconds", "60"}).err, "");
  EXPECT_NE(ctl({"show", "After wake"})
                .out.find("\nWakes the computer:  no (a job run after each wake has no day to wake for)\n"),
            std::string::npos);
  EXPECT_EQ(python(ctl({"--json", "show", "After wake"}).out, "print(d['wakeToRun'])").out, "False\n");

  ASSERT_EQ(ctl({"edit", "Nightly backup", "--wake-to-run", "no"}).exitStatus(), 0);
  jobs = Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey);
  // "no" is stored as false and does not remove the key, unlike "none" for a deadline or a time
  // limit. Show treats the stored false as it does a missing key and prints no line.
  EXPECT_EQ(*jobs->array()[0].dictionary().find("wakeToRun"), Value(false));
  EXPECT_EQ(ctl({"show", "Nightly backup"}).out.find("Wakes the computer"), std::string::npos);
  EXPECT_EQ(ctl({"show", "Weekly report"}).out.find("Wakes the computer"), std::string::npos);
  // After wake was told "yes" above and has not been told "no" since. The column is gone all the
  // same, so it follows the jobs that can wake the computer and not those that merely ask. The 60
  // idle seconds given to the same job do not show either, as a job run after a wake does not
  // wait.
  EXPECT_EQ(ctl({"list"}).out, plainList) << "no job wakes the computer: no column";
  RunResult refused = ctl({"edit", "Nightly backup", "--wake-to-run", "at dawn"});
  EXPECT_EQ(refused.exitStatus(), 2);
  EXPECT_NE(refused.err.find("--wake-to-run: \"at dawn\" is not yes or no"), std::string::npos)
      << refused.err;
}

// through -w (which leaves the jobs alone), refused in words otherwise.
TEST_F(TolvernctlTest, SettingsAreShownChangedAndRefusedInWords) {
  RunResult shown = ctl({"settings"});
  ASSERT_EQ(shown.exitStatus(), 0) << shown.err;
  EXPECT_EQ(shown.out,
            "Notify on failure:  yes\n"
            "Metrics file:       /var/lib/prometheus/node-exporter/tolvern.prom (the default)\n");
  // The settings lie in the same store as the jobs, so the list is compared before and after. The
  // values are compared here and not the file's bytes, because the settings themselves are meant
  // to change it.
  const Array jobsBefore = storedJobs();
  RunResult off = ctl({"settings", "--notify-on-failure", "no", "--metrics-file", "none"});
  ASSERT_EQ(off.exitStatus(), 0) << off.err;
  EXPECT_EQ(off.out, "Notify on failure:  no\nMetrics file:       none\n");
  Preferences store(Preferences::domainFilePath());
  EXPECT_EQ(store.copyValue("Notify on failure"), Value(false));
  EXPECT_EQ(store.copyValue("Metrics file"), Value(""));
  EXPECT_EQ(storedJobs(), jobsBefore);
  RunResult moved = ctl({"--json", "settings", "--metrics-file", "/srv/metrics/maintenance.prom"});
  ASSERT_EQ(moved.exitStatus(), 0) << moved.err;
  EXPECT_EQ(python(moved.out, "print(d['notifyOnFailure'], d['metricsFile'], d['metricsFileIsDefault'])").out,
            "False /srv/metrics/maintenance.prom False\n");
  // "default" brings the standard path back, while the notification stays off from the first
  // change: settings last between commands, and one that is not named is left as it is. The
  // command prints the settings as they stand after the change.
  EXPECT_EQ(ctl({"settings", "--metrics-file", "default"}).out,
            "Notify on failure:  no\n"
            "Metrics file:       /var/lib/prometheus/node-exporter/tolvern.prom (the default)\n");

  const std::string before = storeBytes();
  // The rows are a word that is neither yes nor no, a path that is not absolute, a file name that
  // does not end in .prom, and an operand where none is taken. The .prom file accepted above
  // shares its directory and stem with the refused .txt, so the ending alone makes the difference.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"settings", "--notify-on-failure", "sometimes"},
        {"settings", "--metrics-file", "relative.prom"},
        {"settings", "--metrics-file", "/srv/metrics/maintenance.txt"}, {"settings", "now"}}) {
    RunResult r = ctl(args);
    EXPECT_EQ(r.exitStatus(), 2) << args.back();
    EXPECT_EQ(storeBytes(), before);
  }
  EXPECT_NE(ctl({"settings", "--notify-on-failure", "maybe"}).err.find("--notify-on-failure: say yes or no"),
            std::string::npos);
}

TEST_F(TolvernctlTest, RunShowsTheJobsOutputAndTheHistoryBothEntries) {
  RunResult run = ctl({"run", "Nightly backup"});
  ASSERT_EQ(run.exitStatus(), 0) << run.err;
  // The line in the middle is the job's own output, shown between the command's two messages as
  // the job runs. The same text must then come from log without those messages, since they belong
  // to the command and not to the job.
  EXPECT_EQ(run.out,
            "Running job \"Nightly backup\"...\nbackup done\nJob \"Nightly backup\" has ended.\n");
  EXPECT_EQ(ctl({"log", "JOB-A"}).out, "backup done\n");

  RunResult messages = ctl({"history", "--messages"});
  ASSERT_EQ(messages.exitStatus(), 0) << messages.err;
  EXPECT_NE(messages.out.find(" +0000  Starting job Nightly backup\n"), std::string::npos) << messages.out;
  EXPECT_NE(messages.out.find(" +0000  Nightly backup completed\n"), std::string::npos) << messages.out;
  // A date far ahead leaves no entries. An empty result is said in words, and the words differ
  // between the messages and the runs.
  EXPECT_EQ(ctl({"history", "--messages", "--since", "2999-01-01"}).out, "No history entries.\n");
  RunResult history = ctl({"history"});
  ASSERT_EQ(history.exitStatus(), 0) << history.err;
  EXPECT_EQ(history.out.rfind("STARTED              ENDED     DURATION  PAUSED  JOB             RESULT\n", 0), 0u)
      << history.out;
  // The echo ends within the second, so its duration reads 0 s. The wide gap before the job's name
  // is the empty PAUSED column, which this run leaves blank.
  EXPECT_NE(history.out.find("  0 s               Nightly backup  succeeded\n"), std::string::npos)
      << history.out;
  EXPECT_EQ(ctl({"history", "--since", "2999-01-01"}).out, "No runs.\n");

  // The run is the job's last run now; its next day follows from it.
  RunResult show = ctl({"show", "Nightly backup"});
  // The run has just set the job's last run to today, and its interval is 2 days, so today plus 2
  // is expected: after a run on 30 January that would be 1 February. The day is worked out here
  // instead of being written down, as it depends on when the test runs. Ten characters and the
  // closing zero fit easily in the 16 bytes.
  CalendarDate inTwoDays = CalendarDate::date().dateByAddingDays(2);
  char day[16];
  snprintf(day, sizeof day, "%04d-%02d-%02d", static_cast<int>(inTwoDays.yearOfCommonEra()),
           inTwoDays.monthOfYear(), inTwoDays.dayOfMonth());
  EXPECT_NE(show.out.find(std::string("Next due:         ") + day), std::string::npos) << show.out;
}

// One rule with the runner's start: what it would refuse is refused,
// naming the field and why, and stores nothing; a program not there yet
// is stored with a warning. The pass that cannot start it records why, and
// list, show and status tell of it (as systemctl tells of a failed unit)
// until a try starts it.
TEST_F(TolvernctlTest, AJobThatCannotStartIsRefusedOrWarnedOfAndShownAfterItsTry) {
  root_.makeDirs("/var/shared");
  // chmod is used because it sets the mode exactly, whereas the mode given when a directory is
  // made is reduced by the umask. The directory has to be writable by others for the refusals
  // below.
  ASSERT_EQ(chmod(root_.at("/var/shared").c_str(), 0777), 0);
  // Mode 0644 has no execute bit, so the file exists and can be read but cannot be run. That is
  // another reason for refusal than a program that is not there.
  root_.writeFile("/opt/plain", "not a program\n", 0644);
  const std::string log = root_.at("/var/log/hello.log");
  const std::string before = storeBytes();
  // The whole of stderr is compared, so exactly one reason may be given. /var/log/none is not
  // created, which yields "No such file or directory". The last row changes a job that exists
  // already and shows that an edit is held to the same rule as an add.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"add", "--name", "Hello", "--program", "/bin/true"},
       "--log: a new job needs a log file (an absolute path): the tool starts no job without one"},
      {{"add", "--name", "Hello", "--program", "/bin/true", "--no-log"},
       "--no-log: a job needs a log file: the tool starts no job without one"},
      {{"add", "--name", "Hello", "--program", "/bin/true", "--log", root_.at("/var/log/none/hello.log")},
       "log file: the tool would not start the job: cannot open the log directory " +
           root_.at("/var/log/none") + ": No such file or directory"},
      {{"add", "--name", "Hello", "--program", "/bin/true", "--log", root_.at("/var/shared/hello.log")},
       "log file: the tool would not start the job: the log directory " + root_.at("/var/shared") +
           " is writable by others"},
      {{"add", "--name", "Hello", "--program", root_.at("/opt/plain"), "--log", log},
       "program: the tool would not start the job: its program " + root_.at("/opt/plain") +
           " is not executable"},
      {{"edit", "Nightly backup", "--log", root_.at("/var/shared/backup.log")},
       "log file: the tool would not start the job: the log directory " + root_.at("/var/shared") +
           " is writable by others"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.error);
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.exitStatus(), 2);
    EXPECT_EQ(r.err, "tolvernctl: " + c.error + "\n");
    EXPECT_EQ(storeBytes(), before);
  }

  // Nothing exists at this path until the end of the test. The text in missing is written once and
  // looked for in the warning, in show, in status, in the JSON and in the failed run, so these
  // must word the reason alike.
  const std::string program = root_.at("/opt/hello");
  const std::string missing = "its program " + program + " cannot be found: No such file or directory";
  RunResult added = ctl({"add", "--name", "Hello", "--program", program, "--log", log});
  ASSERT_EQ(added.exitStatus(), 0) << added.err;
  EXPECT_EQ(added.out.rfind("Added job \"Hello\" (", 0), 0u) << added.out;
  EXPECT_EQ(added.err, "tolvernctl: warning: program: " + missing +
                           "; the job cannot start until it is there\n");
  // The edit changes the idle time alone, so the warning about the program is not repeated.
  // lastStartFailure is still null, because a warning at the time of storing is no attempt to
  // start.
  RunResult json = ctl({"--json", "edit", "Hello", "--idle-seconds", "60"});  // nothing it sets warns
  EXPECT_EQ(python(json.out, "assert d['warnings'] == [] and d['lastStartFailure'] is None\n")
                .exitStatus(),
            0)
      << json.out;
  EXPECT_EQ(ctl({"show", "Hello"}).out.find("could not start"), std::string::npos) << "not tried yet";

  // The pass tries it (and the other due job, which runs).
  testing::RunOptions pass;
  pass.argv = {testing::builtProgram("TolvernTool"), "-X"};
  pass.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC", "TOLVERN_ROOT=" + root_.path(),
                                      "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()};
  RunResult ran = testing::runProcess(pass);
  ASSERT_EQ(ran.exitStatus(), 0) << ran.err;
  RunResult list = ctl({"list"});
  EXPECT_NE(list.out.find("\nHello "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  could not start\n"), std::string::npos) << list.out;
  RunResult show = ctl({"show", "Hello"});
  EXPECT_NE(show.out.find("State:            could not start at "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(": " + missing + "\n"), std::string::npos) << show.out;
  RunResult status = ctl({"status"});
  EXPECT_NE(status.out.find("Could not start:  Hello (at "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("): " + missing + "\n"), std::string::npos) << status.out;
  // The reason is placed between single quotes in the Python source, so it must contain neither an
  // apostrophe nor a backslash. The path and the system's message have none.
  EXPECT_EQ(python(ctl({"--json", "show", "Hello"}).out,
                   "assert d['state'] == 'could not start'\n"
                   "assert d['lastStartFailure']['reason'] == '" + missing + "'\n"
                   "assert d['lastStartFailure']['date'].endswith('Z')\n")
                .exitStatus(),
            0);
  EXPECT_EQ(python(ctl({"--json", "status"}).out,
                   "assert [j['name'] for j in d['couldNotStart']] == ['Hello']\n")
                .exitStatus(),
            0);
  // On a terminal the state is red.
  RunResult coloured = ctlOnTerminal({"list", "--no-pager"}, 120);
  EXPECT_NE(coloured.out.find("\x1b[0;31mcould not start\x1b[0m"), std::string::npos) << coloured.out;

  // A run now of it says it could not start, and why, with the status of a
  // run that went wrong.
  RunResult runNow = ctl({"run", "Hello"});
  EXPECT_EQ(runNow.exitStatus(), 3) << runNow.err;
  EXPECT_THAT(runNow.err, ::testing::HasSubstr("tolvernctl: job \"Hello\" could not start: " + missing))
      << runNow.err;

  // Once the program is there, a try starts it, and the state is gone.
  root_.writeFile("/opt/hello", "#!/bin/sh\necho hello\n", 0755);
  RunResult run = ctl({"run", "Hello"});
  ASSERT_EQ(run.exitStatus(), 0) << run.err;
  EXPECT_NE(ctl({"show", "Hello"}).out.find("State:            not running\n"), std::string::npos);
  EXPECT_EQ(ctl({"list"}).out.find("could not start"), std::string::npos);
  EXPECT_EQ(ctl({"status"}).out.find("Could not start"), std::string::npos);
}

// A job that runs elsewhere (here a -x of the tool's own) shows as running,
// by whom, in list, show and their JSON, and run refuses it before it asks
// for anything; once it has ended, it runs again.
TEST_F(TolvernctlTest, AJobThatRunsElsewhereShowsSoAndIsNotRunAgain) {
  // The shell blocks on opening the FIFO until somebody opens it for writing, and read then waits
  // for a line. The job so runs for just as long as the test wants, without a fixed sleep.
  // --no-args below takes away the "backup done" argument that belonged to echo.
  root_.writeFile("/opt/hold.sh", "#!/bin/sh\necho held\nread x < " + root_.at("/opt/hold") + "\n",
                  0755);
  ASSERT_EQ(mkfifo(root_.at("/opt/hold").c_str(), 0600), 0);
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--program", root_.at("/opt/hold.sh"), "--no-args"})
                .exitStatus(),
            0);
  RunResult first;
  // The command does not return before the job ends, so it runs on a second thread while this one
  // watches. That thread writes first, which may therefore be read only after the join.
  std::thread running([&] { first = ctl({"run", "Nightly backup"}); });
  bool published = false;
  // Waits until another process can see the run: up to 500 tries with 20 ms between them, so about
  // 10 s of sleep and the time that the list commands take. A fixed delay would be too short on a
  // slow machine or waste time on a fast one.
  for (int i = 0; i < 500 && !published; ++i) {
    published = ctl({"list"}).out.find("  running\n") != std::string::npos;
    if (!published) usleep(20000);
  }
  // Not fatal, because a return at this point would destroy a std::thread that has not been
  // joined, and that ends the whole test program through std::terminate.
  EXPECT_TRUE(published);
  RunResult list = ctl({"list"});
  EXPECT_NE(list.out.find("yes      300 s  waits    running\n"), std::string::npos) << list.out;
  RunResult show = ctl({"show", "Nightly backup"});
  EXPECT_NE(show.out.find("State:            running, started "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(" by TolvernTool -x\n"), std::string::npos) << show.out;
  RunResult json = ctl({"--json", "show", "Nightly backup"});
  EXPECT_EQ(python(json.out, "assert d['state'] == 'running' and d['runBy'] == '-x'\n"
                             "assert 'runningSince' in d\n")
                .exitStatus(),
            0)
      << json.out;

  RunResult history = ctl({"history"});
  EXPECT_NE(history.out.find("  -      "), std::string::npos) << "no end yet\n" << history.out;
  EXPECT_NE(history.out.find("  Nightly backup  running\n"), std::string::npos) << history.out;
  // --no-ask keeps the command from asking for a password, so a refusal that came only after that
  // question would show up here as a different error. Status 1 and not 2: the command line is
  // right, but the job's state does not allow it.
  RunResult again = ctl({"--no-ask", "run", "Nightly backup"});
  EXPECT_EQ(again.exitStatus(), 1);
  EXPECT_NE(again.err.find("tolvernctl: job \"Nightly backup\" is already running (running, started "),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("by TolvernTool -x): it is not started again"), std::string::npos)
      << again.err;

  // Opening for writing waits until the script has opened the FIFO for reading, so it does not
  // matter whether the script got that far before the list showed the job as running. The single
  // newline completes its read, and the job ends.
  int fd = open(root_.at("/opt/hold").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\n", 1), 1);
  close(fd);
  running.join();
  EXPECT_EQ(first.exitStatus(), 0) << first.err;
  // The search includes both quotation marks, so it finds the value "running" but not the key
  // "runningSince", which each job's JSON has.
  EXPECT_EQ(ctl({"--json", "show", "Nightly backup"}).out.find("\"running\""), std::string::npos);
  // The job's program stays the same path but no longer waits for the FIFO, where a second run
  // would block for good. This run shows that the earlier refusal was tied to the run and not to
  // the job.
  root_.writeFile("/opt/hold.sh", "#!/bin/sh\necho again\n", 0755);
  RunResult last = ctl({"run", "Nightly backup"});
  EXPECT_EQ(last.exitStatus(), 0) << last.err;
}

// stop ends a job that runs, whoever runs it (here tolvernctl run, another
// front-end), with all it started; the history says it was stopped; a job
// that does not run is not stopped, and no password is asked for that.
TEST_F(TolvernctlTest, StopEndsARunningJobWithAllItStarted) {
  // The script starts a child in the background, writes the child's process id to a file and then
  // waits, so the job is a tree of two processes. If stop reached the shell alone, the sleep of
  // 300 seconds would live on, and its id lets the test find that out.
  root_.writeFile("/opt/tree.sh",
                  "#!/bin/sh\nsleep 300 &\necho $! > " + root_.at("/opt/child") + "\nwait\n", 0755);
  ASSERT_EQ(ctl({"edit", "Nightly backup", "--program", root_.at("/opt/tree.sh"), "--no-args"})
                .exitStatus(),
            0);
  RunResult notRunning = ctl({"--no-ask", "stop", "Nightly backup"});
  EXPECT_EQ(notRunning.exitStatus(), 1);
  EXPECT_EQ(notRunning.err, "tolvernctl: job \"Nightly backup\" is not running\n");

  RunResult run;
  std::thread running([&] { run = ctl({"run", "Nightly backup"}); });
  bool started = false;
  // Both signs are needed. The file says that the child exists and that its id can be read, and
  // the list says that the run is known to other processes, which stop depends on.
  for (int i = 0; i < 500 && !started; ++i) {
    started = root_.exists("/opt/child") && ctl({"list"}).out.find("  running\n") != std::string::npos;
    if (!started) usleep(20000);
  }
  ASSERT_TRUE(started);
  const pid_t child = std::stoi(root_.readFile("/opt/child"));
  RunResult stop = ctl({"stop", "Nightly backup"});
  EXPECT_EQ(stop.exitStatus(), 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopping job \"Nightly backup\"...\nJob \"Nightly backup\" was stopped.\n");
  running.join();
  // The command that ran the job ends with 0: being stopped by somebody is told apart from a job
  // that failed, for which run gives 3.
  EXPECT_EQ(run.exitStatus(), 0) << run.err;
  // It got its SIGTERM; on a busy machine its end may take a moment.
  bool ended = false;
  // A process that has ended may have vanished from /proc or still be there in state Z, as a
  // zombie that its parent has not collected. Both count as ended. The wait has the same bound as
  // the loop above, 500 tries of 20 ms.
  for (int i = 0; i < 500 && !ended; ++i) {
    std::optional<ProcessRecord> left = readProcessRecord("/proc", child);
    ended = !left || left->state == 'Z';
    if (!ended) usleep(20000);
  }
  EXPECT_TRUE(ended) << "the job's child lives on";
  RunResult history = ctl({"history", "--messages"});
  EXPECT_NE(history.out.find(" +0000  Nightly backup was stopped\n"), std::string::npos) << history.out;
  RunResult runs = ctl({"history"});
  EXPECT_NE(runs.out.find("  Nightly backup  stopped"), std::string::npos) << runs.out;
  // The job has ended, so a second stop gets the same status 1 as the stop before the run, and its
  // state in the JSON is idle again. Nothing of the stopped run may linger.
  EXPECT_EQ(ctl({"stop", "Nightly backup"}).exitStatus(), 1);
  RunResult json = ctl({"--json", "list"});
  EXPECT_EQ(python(json.out, "assert d[0]['state'] == 'idle'\n").exitStatus(), 0) << json.out;
}

// history gives one row per run, newest first, with how it ended, for
// people and for scripts; runs from before the journal come from the
// messages; the messages stay as they were with --messages.
TEST_F(TolvernctlTest, HistoryGivesOneRowPerRunWithItsResult) {
  // Runs from before the journal existed, told by the messages alone.
  Preferences prefs(Preferences::domainFilePath());
  // Three messages that must become one run. The start gives the beginning, and the two entries 65
  // seconds later share one time: "completed" alone would read as success, and the failure after
  // it supplies the exit status. The row expected below is therefore 03:04:05 to 03:05:10, 1 min 5
  // s, failed with 4.
  prefs.setValue(kJobHistoryKey,
                 Value(Array{Dictionary{{"Date", Date{kLastRun}}, {"Message", "Starting job Weekly report"}},
                             Dictionary{{"Date", Date{kLastRun + 65}}, {"Message", "Weekly report completed"}},
                             Dictionary{{"Date", Date{kLastRun + 65}},
                                        {"Message", "Weekly report failed with exit status 4"}}}));
  ASSERT_TRUE(prefs.synchronize());
  root_.writeFile("/opt/fails.sh", "#!/bin/sh\necho failing\nexit 3\n", 0755);
  // After wake has no log file in the fixture, and the tool starts no job without one, so the edit
  // gives it a log together with the new program.
  ASSERT_EQ(ctl({"edit", "After wake", "--program", root_.at("/opt/fails.sh"), "--log",
                 root_.at("/var/log/wake.log")})
                .exitStatus(),
            0);
  ASSERT_EQ(ctl({"run", "Nightly backup"}).exitStatus(), 0);
  // A run that went wrong says how, and fails the command.
  RunResult failing = ctl({"run", "After wake"});
  // The job's exit status is 3 too, but the command's 3 means that a run went wrong, whatever the
  // job returned. The job's own status is told in the output.
  EXPECT_EQ(failing.exitStatus(), 3) << failing.err;
  EXPECT_EQ(failing.out, "Running job \"After wake\"...\nfailing\n"
                         "Job \"After wake\" has ended: failed (exit status 3).\n");
  // Until a try goes well, list and show tell that the last one did not.
  RunResult list = ctl({"list"});
  EXPECT_THAT(list.out, ::testing::HasSubstr("  failed\n")) << list.out;
  RunResult show = ctl({"show", "After wake"});
  EXPECT_THAT(show.out, ::testing::HasSubstr("\nLast run:         ")) << show.out;
  EXPECT_THAT(show.out, ::testing::HasSubstr("\nLast result:      failed (exit status 3)\n")) << show.out;
  RunResult nightly = ctl({"--json", "show", "Nightly backup"});
  EXPECT_EQ(python(nightly.out, "assert d['lastResult'] == 'succeeded', d\n").exitStatus(), 0);
  // This runs the failing job a second time, so the history below has two rows for it. With --json
  // the outcome is in the output as well as in the exit status.
  RunResult failingJson = ctl({"run", "After wake", "--json"});
  EXPECT_EQ(failingJson.exitStatus(), 3) << failingJson.err;
  EXPECT_EQ(python(failingJson.out, "assert d['result'] == 'failed', d\n").exitStatus(), 0)
      << failingJson.out;

  RunResult history = ctl({"history"});
  ASSERT_EQ(history.exitStatus(), 0) << history.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < history.out.size();) {
    size_t end = history.out.find('\n', at);
    lines.push_back(history.out.substr(at, end - at));
    at = end + 1;
  }
  // One heading and four runs: two of After wake, one of Nightly backup and the one told by the
  // old messages. They stand newest first, the reverse of the order in which they were run above.
  ASSERT_EQ(lines.size(), 5u) << history.out;
  EXPECT_THAT(lines[1], ::testing::EndsWith("  After wake      ! failed (exit status 3)"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("  After wake      ! failed (exit status 3)"));
  EXPECT_THAT(lines[3], ::testing::EndsWith("  Nightly backup  succeeded"));
  // This row can be compared whole because its dates are fixed by the fixture, where the others
  // carry the time of the test. An end on the same day is given by its time alone.
  EXPECT_EQ(lines[4], "2024-01-02 03:04:05  03:05:10  1 min 5 s          Weekly report   "
                      "! failed (exit status 4)");

  RunResult json = ctl({"--json", "history"});
  // The dates can be compared as strings, since ISO 8601 texts of one form and zone sort by time.
  // The last assert asks for the same keys in a run from the journal and in one from the messages,
  // so a script need not tell them apart. The signal is null when a job exited by itself.
  RunResult checked = python(json.out,
      "assert [r['job'] for r in d] == ['After wake', 'After wake', 'Nightly backup', 'Weekly report']\n"
      "assert d[0]['result'] == 'failed' and d[0]['exitStatus'] == 3 and d[0]['signal'] is None\n"
      "assert d[0]['id'] == 'JOB-C' and d[0]['pausedSeconds'] == 0\n"
      "assert d[2]['result'] == 'succeeded' and d[2]['exitStatus'] == 0\n"
      "assert d[1]['start'] >= d[2]['start'] and d[2]['end'] >= d[2]['start']\n"
      "assert d[3] == {'job': 'Weekly report', 'id': 'JOB-B', 'start': '2024-01-02T03:04:05Z',\n"
      "                'end': '2024-01-02T03:05:10Z', 'result': 'failed', 'exitStatus': 4,\n"
      "                'signal': None, 'pausedSeconds': 0}\n"
      "assert set(d[0]) == set(d[3])\n");
  EXPECT_EQ(checked.exitStatus(), 0) << json.out << checked.err;

  RunResult messages = ctl({"--json", "history", "--messages"});
  // Messages run from oldest to newest, unlike the runs: the three old ones come first and the
  // latest failure last.
  checked = python(messages.out,
                   "assert [m['message'] for m in d][:3] == ['Starting job Weekly report',"
                   " 'Weekly report completed', 'Weekly report failed with exit status 4']\n"
                   "assert d[-1]['message'] == 'After wake failed with exit status 3'\n");
  EXPECT_EQ(checked.exitStatus(), 0) << messages.out << checked.err;
}

// Every command answers --help with its usage line, "help COMMAND" gives the
// same text, and the job options are listed where a command takes them.
TEST_F(TolvernctlTest, EveryCommandHasHelp) {
  // A new command needs a row here with its usage line. The row is then held against the command's
  // own help, the general help and the manual page, so these cannot drift apart. jobOptions says
  // whether the help must list the options of a job.
  struct Case {
    std::string command;
    std::string usage;
    bool jobOptions;
  } cases[] = {
      {"status", "tolvernctl status", false},
      {"list", "tolvernctl list", false},
      {"show", "tolvernctl show JOB", false},
      {"add", "tolvernctl add --name NAME --program PATH --log PATH [JOB OPTIONS]", true},
      {"edit", "tolvernctl edit JOB [JOB OPTIONS]", true},
      {"remove", "tolvernctl remove JOB", false},
      {"enable", "tolvernctl enable JOB", false},
      {"disable", "tolvernctl disable JOB", false},
      {"run", "tolvernctl run JOB", false},
      {"stop", "tolvernctl stop JOB", false},
      {"log", "tolvernctl log JOB", false},
      {"history", "tolvernctl history [--since DATE] [--messages]", false},
      {"service", "tolvernctl service on|off", false},
      {"settings", "tolvernctl settings [--notify-on-failure yes|no] [--metrics-file PATH|default|none]",
       false},
      {"repair", "tolvernctl repair", false},
      {"report", "tolvernctl report", false},
  };
  const std::string before = storeBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult help = ctl({c.command, "--help"});
    EXPECT_EQ(help.exitStatus(), 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: " + c.usage + "\n\n", 0), 0u) << help.out;
    // The search result is compared with the flag, so this fails in both directions: when add or
    // edit lacks the options, and when another command lists them.
    EXPECT_EQ(help.out.find("--idle-seconds N") != std::string::npos, c.jobOptions) << help.out;
    EXPECT_EQ(ctl({"help", c.command}).out, help.out);
  }
  RunResult all = ctl({"--help"});
  EXPECT_EQ(all.exitStatus(), 0);
  // The spaces around the name keep a command from being found inside a longer word, as "log"
  // would be in a word that merely begins with it.
  for (const Case& c : cases) EXPECT_NE(all.out.find(" " + c.command + " "), std::string::npos) << c.command;
  // The manual names each command as its usage does, on one line of its own.
  testing::RunOptions man;
  // groff renders the page as plain text. The options passed on with -P turn off the bold,
  // underline and colour sequences that would break up the words, and LL sets a line length of 120
  // so that the usage lines are not wrapped.
  man.argv = {"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=120n",
              std::string(TOLVERN_SOURCE_DIR) + "/docs/man/tolvernctl.1"};
  RunResult page = testing::runProcess(man);
  ASSERT_EQ(page.exitStatus(), 0) << page.err;
  std::string lowered = page.out;
  // Both texts are brought to lower case because the page and the usage may write operands such as
  // NAME differently. The cast to unsigned char is needed since tolower is undefined for negative
  // values, which the bytes of UTF-8 characters can be where char is signed.
  for (char& ch : lowered) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  for (const Case& c : cases) {
    std::string usage = c.usage.substr(std::string("tolvernctl ").size());
    for (char& ch : usage) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    bool found = false;
    // The usage must stand at the beginning of an indented line or after a comma, and end at a
    // line end, space or comma, so it is not found as part of another word. The inner before is a
    // piece of text and hides the stored bytes of that name, which are used again after the loop.
    for (const char* before : {"\n       ", ", "})
      for (const char* after : {"\n", " ", ","})
        found = found || lowered.find(before + usage + after) != std::string::npos;
    EXPECT_TRUE(found) << usage << " in:\n" << page.out;
  }
  RunResult unknown = ctl({"frobnicate"});
  EXPECT_EQ(unknown.exitStatus(), 2);
  EXPECT_NE(unknown.err.find("unknown command \"frobnicate\""), std::string::npos) << unknown.err;
  EXPECT_EQ(storeBytes(), before);
}

// What people type: a name in another letter case, day ranges, help about
// help; what they read: a log that is not there yet said once, a Wake job's
// idle setting as the runner applies it.
TEST_F(TolvernctlTest, TakesNamesInAnyCaseAndDayRangesAndSaysWhatItMeans) {
  RunResult show = ctl({"show", "nightly BACKUP"});
  ASSERT_EQ(show.exitStatus(), 0) << show.err;
  EXPECT_EQ(show.out.rfind("Name:             Nightly backup\n", 0), 0u) << show.out;
  EXPECT_EQ(ctl({"show", "job-b"}).out.rfind("Name:             Weekly report\n", 0), 0u);

  // The new name differs from an existing one only in letter case and is accepted, so names are
  // kept apart by their exact spelling. After this "nightly backup" fits two jobs and matches
  // neither exactly, which is refused with both candidates named. An exact spelling still finds
  // its job without a question.
  ASSERT_EQ(ctl({"add", "--name", "NIGHTLY backup", "--program", "/bin/true", "--log",
                 root_.at("/var/log/other.log")}).exitStatus(), 0);
  RunResult ambiguous = ctl({"show", "nightly backup"});
  EXPECT_EQ(ambiguous.exitStatus(), 2);
  EXPECT_NE(ambiguous.err.find("several do in another letter case: \"Nightly backup\" (JOB-A), "
                               "\"NIGHTLY backup\" ("),
            std::string::npos)
      << ambiguous.err;
  EXPECT_EQ(ctl({"show", "NIGHTLY backup"}).exitStatus(), 0);  // the exact name

  // mon-fri is spelled out to the five days from 1 to 5, replacing the Monday and Thursday of the
  // fixture. In the monthly case "1-3,15" mixes a range with a single day and is stored as the
  // plain list 1, 2, 3, 15, so readers of the store need not know about ranges.
  ASSERT_EQ(ctl({"edit", "weekly report", "--days", "mon-fri"}).exitStatus(), 0);
  EXPECT_NE(ctl({"show", "Weekly report"}).out.find(
                "Schedule:         every Monday, Tuesday, Wednesday, Thursday and Friday\n"),
            std::string::npos);
  ASSERT_EQ(ctl({"edit", "JOB-B", "--schedule", "monthly", "--days", "1-3,15"}).exitStatus(), 0);
  EXPECT_EQ(storedJobs()[1].dictionary().find("Schedule Info")->array(),
            (Array{Value(1), Value(2), Value(3), Value(15)}));

  RunResult wake = ctl({"show", "After wake"});
  EXPECT_NE(wake.out.find("Waits for idle:   no (a job run after a wake does not wait)\n"),
            std::string::npos)
      << wake.out;
  EXPECT_NE(ctl({"list"}).out.find("\nAfter wake "), std::string::npos);

  for (std::vector<std::string> args : {std::vector<std::string>{"help", "--help"},
                                        std::vector<std::string>{"help", "help"}}) {
    RunResult help = ctl(args);
    EXPECT_EQ(help.exitStatus(), 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: tolvernctl help [COMMAND]\n\n", 0), 0u) << help.out;
  }

  RunResult log = ctl({"log", "Nightly backup"});  // it has not run here
  // The store says that the job ran in 2024, but no log was ever written in this root. The message
  // is about the missing file and is told apart from a log that exists and cannot be read, which
  // the directory made at the same path brings about next.
  EXPECT_EQ(log.exitStatus(), 1);
  const std::string path = root_.at("/var/log/backup.log");
  EXPECT_EQ(log.err, "tolvernctl: job \"Nightly backup\" has no log yet: " + path +
                         " does not exist (the job has not run since it was given this log file)\n");
  root_.makeDirs("/var/log/backup.log");
  log = ctl({"log", "Nightly backup"});
  EXPECT_EQ(log.err, "tolvernctl: cannot read the log of job \"Nightly backup\": " + path +
                         ": not a regular file\n");
}

// On a terminal, as systemctl does: the list fits the terminal (names cut
// with an ellipsis, conditions left out where there is no room), states in
// colour unless NO_COLOR is set, long output through $PAGER with less's
// settings, --no-pager and a pipe without any of it.
TEST_F(TolvernctlTest, OnATerminalTheListFitsIsColouredAndIsPaged) {
  // A name and a list of days that are too long for any of the terminals below, so the cutting can
  // be seen in two columns. It has not run yet and is due at once.
  ASSERT_EQ(ctl({"add", "--name", "Rotate and compress the web server's access logs", "--program",
                 "/bin/true", "--log", root_.at("/var/log/rotate.log"), "--schedule", "monthly",
                 "--days", "1-7,15"}).exitStatus(), 0);
  // No job is started here. The test publishes two runs itself, with its own process id as the
  // runner's, so the states stand still while the list is drawn in several ways. The one record is
  // filled in for the first run and then altered for the second, which keeps the runner, process
  // id and start date.
  PublishedRunFile running, paused;
  std::string error;
  PublishedRun run;
  run.runID = 1;
  run.jobID = "JOB-A";
  run.runner = kRunnerDaemon;
  run.runnerPid = getpid();
  run.startDate = CalendarDate::date().asDate().seconds;
  ASSERT_TRUE(running.publish(publishedRunsDirectory(), run, &error)) << error;
  run.runID = 2;
  run.jobID = "JOB-C";
  run.paused = true;
  run.pausedBecause = kPausedOnBattery;
  ASSERT_TRUE(paused.publish(publishedRunsDirectory(), run, &error)) << error;

  const std::string record = root_.at("/paged");
  // The pager writes the two variables it was given and then its whole input to a file, and prints
  // nothing. The file therefore shows what was sent to a pager and with which settings, and an
  // empty terminal shows that nothing went past it.
  root_.writeFile("/opt/pager", "#!/bin/sh\n{ echo \"LESS=$LESS LESSCHARSET=$LESSCHARSET\"; cat; } > " +
                                    record + "\n", 0755);
  const std::string pager = "PAGER=" + root_.at("/opt/pager");
  RunResult paged = ctlOnTerminal({"list"}, 80, {pager});
  EXPECT_EQ(paged.exitStatus(), 0) << paged.out;
  EXPECT_EQ(paged.out, "");  // all of it went to the pager
  const std::string list = root_.readFile("/paged");
  EXPECT_EQ(list,
            "LESS=FRSXMK LESSCHARSET=utf-8\n"
            "NAME          SCHEDULE      LAST RUN          NEXT DUE        STATE\n"
            "Nightly bac\u2026  every 2 days  2024-01-02 03:04  after this run  "
            "\x1b[0;32mrunning\x1b[0m\n"
            "Weekly repo\u2026  every Monda\u2026  never             disabled\n"
            "After wake    after each\u2026   never             after this run  "
            "\x1b[0;33mpaused: on battery\x1b[0m\n"
            "Rotate and\u2026   on days 1,\u2026   never             now\n")
      << list;

  // The terminal's own width, NO_COLOR, --no-pager after the command.
  RunResult narrow = ctlOnTerminal({"list", "--no-pager"}, 64, {pager, "NO_COLOR=1"});
  EXPECT_EQ(narrow.exitStatus(), 0) << narrow.out;
  EXPECT_EQ(narrow.out.find('\x1b'), std::string::npos) << narrow.out;
  EXPECT_NE(narrow.out.find("\nRotate\u2026  "), std::string::npos) << narrow.out;
  std::istringstream lines(narrow.out);
  for (std::string line; std::getline(lines, line);) {
    size_t width = 0;
    // Counts characters and not bytes by skipping UTF-8 continuation bytes, those of the form
    // 10xxxxxx. The ellipsis is three bytes long and counts once, so a line that just fits is not
    // taken for too long.
    for (unsigned char c : line) width += (c & 0xC0) != 0x80;
    EXPECT_LE(width, 64u) << line;
  }
  // --no-pager must win over the PAGER that is set. The pager would have overwritten its file with
  // the narrower list, so the old content proves that it was not started.
  EXPECT_EQ(root_.readFile("/paged"), list) << "not paged again";

  // PAGER=cat, or --full: the whole lines.
  RunResult full = ctlOnTerminal({"--full", "list"}, 64, {"PAGER=cat"});
  EXPECT_NE(full.out.find("Rotate and compress the web server's access logs  "), std::string::npos)
      << full.out;
  EXPECT_NE(full.out.find("\x1b[0;32mrunning\x1b[0m"), std::string::npos) << full.out;

  // No PAGER: the system's pager (less, which quits as the text fits).
  RunResult byLess = ctlOnTerminal({"list"}, 80);
  EXPECT_EQ(byLess.exitStatus(), 0) << byLess.out;
  EXPECT_NE(byLess.out.find("Rotate and\u2026   on days 1,\u2026   never             now"),
            std::string::npos)
      << byLess.out;

  // Into a pipe: as wide as it is, no colour, no pager.
  RunResult piped = ctl({"list"});
  EXPECT_NE(piped.out.find("Rotate and compress the web server's access logs  "), std::string::npos);
  EXPECT_NE(piped.out.find("  running\n"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
}

// "service on" runs -d 1, which switches through the launchctl stand-in; a
// recording one stands in for it here.
TEST_F(TolvernctlTest, ServiceOnGoesThroughTheServiceSwitch) {
  // The script appends its arguments to a file in the root, one line per call, and reports
  // success. No service of the machine is touched, and the test can read afterwards what was asked
  // for.
  root_.writeFile("/usr/libexec/tolvern/launchctl",
                  "#!/bin/sh\necho \"$*\" >> " + root_.at("/launchctl.calls") + "\nexit 0\n", 0755);
  RunResult on = ctl({"service", "on"});
  ASSERT_EQ(on.exitStatus(), 0) << on.err;
  EXPECT_EQ(on.out, "The Tolvern service is on.\n");
  std::string calls = root_.readFile("/launchctl.calls");
  // Only the beginning of the record is compared, so the load of the service must come first and
  // further calls may follow. The path lies below the temporary root, which shows that the root is
  // put before the service file too.
  EXPECT_EQ(calls.rfind("load -w " + root_.at("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist"), 0), 0u)
      << calls;

  // The same switch now reports failure. The command has to pass it on in its status and say that
  // the service was not switched off, instead of printing that it is.
  root_.writeFile("/usr/libexec/tolvern/launchctl", "#!/bin/sh\nexit 1\n", 0755);
  RunResult off = ctl({"service", "off"});
  EXPECT_EQ(off.exitStatus(), 1);
  EXPECT_NE(off.err.find("the service was not switched off"), std::string::npos) << off.err;
}

}  // namespace
}  // namespace tolvern

namespace tolvern {
namespace {

// The bash completion, with the two helpers of the bash-completion package
// stubbed: commands, options and job names (quoted) complete.
TEST_F(TolvernctlTest, BashCompletesCommandsOptionsAndJobNames) {
  // Cuts the program's name off its path, so "/b/tolvernctl" leaves "/b". This directory goes
  // first in PATH below, so that a tolvernctl called by name from the completion is the built one
  // and not an installed one.
  std::string bin = testing::builtProgram("tolvernctl");
  bin = bin.substr(0, bin.rfind('/'));
  // complete does nothing, so loading the file only defines its functions. complete_line then
  // plays the part of the shell: its arguments are the words typed and the last is the one to
  // complete. "tolvernctl --json show Nig" gives COMP_CWORD 3, with cur "Nig" and prev "show".
  // Each candidate is printed with a "|" after it, so a blank inside a name cannot be mistaken for
  // the gap between two.
  const std::string script =
      "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};"
      " words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD; }\n"
      "_filedir() { :; }\n"
      "complete() { :; }\n"
      "source " + std::string(TOLVERN_SOURCE_DIR) + "/packaging/tolvernctl.bash-completion\n"
      "complete_line() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tolvernctl;"
      " printf '%s|' \"${COMPREPLY[@]}\"; echo; }\n"
      "complete_line tolvernctl re\n"
      "complete_line tolvernctl --json show Nig\n"
      "complete_line tolvernctl edit JOB-A --sch\n"
      "complete_line tolvernctl add --schedule w\n"
      "complete_line tolvernctl service o\n"
      "complete_line tolvernctl st\n"
      "complete_line tolvernctl stop Nig\n"
      "complete_line tolvernctl edit JOB-A --dead\n";
  testing::RunOptions o;
  o.argv = {"/bin/bash", "-c", script};
  // Root, bus and tool are the same as in ctl, so the job names offered are those of the fixture.
  o.env = std::vector<std::string>{
      "PATH=" + bin + ":/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
      "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address(),
      "TOLVERN_TOOL=" + testing::builtProgram("TolvernTool")};
  RunResult r = testing::runProcess(o);
  // One line of output for each complete_line, in the same order, so a new call needs its line at
  // the same place. The blank in the job's name must come escaped, or the shell would take the
  // name for two words. Where nothing fits, the line would be a single "|".
  EXPECT_EQ(r.out,
            "remove|repair|report|\n"
            "Nightly\\ backup|\n"
            "--schedule|\n"
            "weekly|wake|\n"
            "on|off|\n"
            "status|stop|\n"
            "Nightly\\ backup|\n"
            "--deadline-days|\n")
      << r.err;
}

}  // namespace
}  // namespace tolvern
