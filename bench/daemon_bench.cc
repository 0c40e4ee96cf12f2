// Prints what the daemon costs a machine, side by side with Debian's cron in
// the same run:
//
//   - TolvernTool as the daemon (process 2 of a fresh pid namespace, under
//     pid1_launcher as process 1, so its parent is 1 as under systemd) in a
//     temporary root holding 200 jobs (or `jobs`), none of them due, with a
//     private system bus and, where python3-dbusmock is there, a logind
//     stand-in;
//   - "cron -f" with as many crontab lines that never fire during the run, in a
//     private mount namespace whose /etc and /run are its own, so it sees
//     nothing of the machine's tables. cron is the installed /usr/sbin/cron,
//     or else is taken from Debian's package ("apt-get download cron",
//     "dpkg-deb -x") into a temporary folder, so no service is installed.
//
// Both idle for `seconds` (120 by default); for each it prints the private
// memory (Private_Clean + Private_Dirty of smaps_rollup: what the process
// alone costs), resident and proportional memory, the CPU time and the
// wake-ups (voluntary context switches, all threads) over that time.
//
// Then it times due-job passes with nothing due over the same jobs in
// this process (the probes are asked afresh for every job), and counts the
// daemon's wake-ups over a minute while one job runs (a pass waits for it in
// 10-second slices). Needs root.
//
//   build/bin/daemon_bench [seconds] [jobs]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/job_controller.h"
#include "platform/calendar_date.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "platform/value.h"
#include "testsupport/logind_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

using namespace tolvern;
using tolvern::testing::RunResult;
using tolvern::testing::TempRoot;

namespace {

// The jobs of the daemon and the lines of cron: 200 unless given.
int gJobs = 200;

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The unshare processes started, ended (with what runs below them) when
// the bench gives up.
std::vector<pid_t> gStarted;

void giveUp(const std::string& what) {
  std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
  for (pid_t pid : gStarted) kill(pid, SIGKILL);
  std::exit(1);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field "Name:   1234 kB" of a /proc status-like file, or 0.
long field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

// The mappings of `smaps` with private dirty pages, most first: "kB name".
std::string dirtyMappings(const std::string& smaps) {
  std::vector<std::pair<long, std::string>> mappings;
  std::istringstream in(smaps);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode  path"
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header, path);
      path.erase(0, path.find_first_not_of(' '));
      name = path.empty() ? "[anonymous " + perms + "]" : path.substr(path.rfind('/') + 1) + " " + perms;
    } else if (line.rfind("Private_Dirty:", 0) == 0) {
      long kb = std::atol(line.c_str() + 14);
      if (kb > 0) mappings.emplace_back(kb, name);
    }
  }
  std::sort(mappings.begin(), mappings.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& [kb, mapping] : mappings) text += "  " + std::to_string(kb) + " kB " + mapping + "\n";
  return text;
}

struct Sample {
  long privateKb = 0, dirtyKb = 0, anonKb = 0, rssKb = 0, pssKb = 0;
  std::string dirtiest;  // the mappings with dirty pages, most first
  double cpuSeconds = 0;
  long wakeUps = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string rollup = readText(proc + "/smaps_rollup");
  s.privateKb = field(rollup, "Private_Clean") + field(rollup, "Private_Dirty");
  s.dirtyKb = field(rollup, "Private_Dirty");
  s.dirtiest = dirtyMappings(readText(proc + "/smaps"));
  s.anonKb = field(rollup, "Anonymous");
  s.rssKb = field(rollup, "Rss");
  s.pssKb = field(rollup, "Pss");
  std::string stat = readText(proc + "/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string token;
    unsigned long utime = 0, stime = 0;
    for (int fieldNumber = 3; rest >> token; ++fieldNumber) {
      if (fieldNumber == 14) utime = std::stoul(token);
      if (fieldNumber == 15) {
        stime = std::stoul(token);
        break;
      }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Every thread's voluntary switches.
  std::optional<std::vector<ProcessRecord>> tasks = readProcessTable(proc + "/task");
  if (tasks) {
    for (const ProcessRecord& task : *tasks) {
      std::string status = readText(proc + "/task/" + std::to_string(task.pid) + "/status");
      s.wakeUps += field(status, "voluntary_ctxt_switches");
    }
  }
  return s;
}

// A child started in the background, stopped and reaped at the end.
struct Child {
  pid_t pid = -1;
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& logPath) {
    pid = fork();
    if (pid == 0) {
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      std::vector<char*> args, envp;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      args.push_back(nullptr);
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    gStarted.push_back(pid);
  }
  void stop(pid_t target) {
    if (target > 0) kill(target, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(50 * 1000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The first process below `parent` (at any depth) named `name`.
pid_t findBelow(pid_t parent, const std::string& name, double seconds = 10) {
  double end = now() + seconds;
  while (now() < end) {
    std::optional<std::vector<ProcessRecord>> table = readProcessTable("/proc");
    if (table) {
      std::vector<pid_t> parents{parent};
      for (size_t i = 0; i < parents.size(); ++i)
        for (const ProcessRecord& p : *table)
          if (p.parentPid == parents[i]) {
            if (p.commandName == name) return p.pid;
            parents.push_back(p.pid);
          }
    }
    usleep(20 * 1000);
  }
  return 0;
}

// ---- The jobs ------------------------------------------------------------------

Dictionary job(const TempRoot& root, int i, double lastRun, const std::string& program,
               const Array& arguments) {
  std::string id = "bench-" + std::to_string(i);
  return Dictionary{{"id", id},
                    {"name", "Bench job " + std::to_string(i)},
                    {"Schedule Type", "Interval"},
                    {"Schedule Info", Array{1}},
                    {"pathToScript", program},
                    {"arguments", arguments},
                    {"logFileName", root.at("/var/log/" + id + ".log")},
                    {"enabled", true},
                    {"waitForIdle", true},
                    {"idleTime", 60},
                    {"runOnBattery", false},
                    {"lastRunStartDate", Date{lastRun}},
                    {"lastRunEndDate", Date{lastRun + 1}}};
}

void storeJobs(const TempRoot& root, const Array& jobs) {
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kScheduledJobsKey, Value(jobs));
  prefs.setValue(kDefaultJobListVersionKey, Value(211));
  if (!prefs.synchronize()) giveUp("cannot store the job list");
  for (int i = 0; i < gJobs; ++i) root.writeFile("/var/log/bench-" + std::to_string(i) + ".log", "");
}

void prepareRoot(const TempRoot& root) {
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/run");
  root.makeDirs("/var/log");
  root.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
  root.writeFile("/sys/class/power_supply/AC/online", "1\n");
  root.writeFile("/run/tolvern-test/idle-ms", "3600000\n");
}

// ---- cron -------------------------------------------------------------------

std::string findCron(const std::string& place) {
  for (const char* installed : {"/usr/sbin/cron", "/sbin/cron"})
    if (access(installed, X_OK) == 0) return installed;
  RunResult fetched = testing::runProcess(
      {.argv = {"/bin/sh", "-c",
                "cd '" + place + "' && apt-get download -q cron >/dev/null 2>&1 && "
                "dpkg-deb -x cron_*.deb extracted"},
       .env = std::nullopt, .stdinData = "", .uid = std::nullopt, .gid = std::nullopt,
       .timeoutSeconds = 180});
  std::string binary = place + "/extracted/usr/sbin/cron";
  if (fetched.exitStatus() != 0 || access(binary.c_str(), X_OK) != 0)
    giveUp("cron is not installed and Debian's package could not be fetched: " + fetched.err);
  return binary;
}

// cron in a mount namespace of its own, where everything it reads or
// writes is ours: /etc is a copy of the few files it needs plus our table
// (and a "crontab" group where the machine has none), /run and /var/spool
// are empty, and the system log is /dev/null.
std::vector<std::string> cronCommand(const std::string& cron, const std::string& place) {
  std::string table = place + "/cron.d-bench";
  std::ofstream lines(table);
  for (int i = 0; i < gJobs; ++i)
    lines << (i % 60) << " 3 1 1 * root /bin/true bench-" << i << "\n";
  lines.close();
  std::string script =
      "set -e; mount --make-rprivate /; E=\"$1/etc\"; mkdir -p \"$E\"; "
      "mount -t tmpfs tmpfs \"$E\"; "
      "for f in passwd group shadow nsswitch.conf localtime timezone hosts; do "
      "  if [ -e /etc/$f ]; then cp -a /etc/$f \"$E/\"; fi; done; "
      "grep -q '^crontab:' \"$E/group\" || echo 'crontab:x:64990:' >> \"$E/group\"; "
      "mkdir -p \"$E/cron.d\"; cp \"$1/cron.d-bench\" \"$E/cron.d/bench\"; "
      "printf 'SHELL=/bin/sh\\n' > \"$E/crontab\"; "
      "mount --rbind \"$E\" /etc; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /var/spool; "
      "mkdir -p /var/spool/cron/crontabs; "
      "if [ -S /dev/log ]; then mount --bind /dev/null /dev/log; fi; "
      "exec \"$2\" -f";
  return {"/usr/bin/unshare", "--mount", "--fork", "--kill-child", "/bin/sh", "-c", script, "sh",
          place, cron};
}

// ---- Reporting ------------------------------------------------------------------

void printIdle(const char* who, const Sample& before, const Sample& after, double seconds) {
  long wakeUps = after.wakeUps - before.wakeUps;
  std::printf("%-22s %8ld %8ld %8ld %8ld %8ld %10.1f %8ld %10.2f\n", who, after.dirtyKb,
              after.privateKb, after.anonKb, after.rssKb, after.pssKb,
              (after.cpuSeconds - before.cpuSeconds) * 1000, wakeUps,
              static_cast<double>(wakeUps) * 60 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) giveUp("run me as root");
  double idleSeconds = argc > 1 ? std::atof(argv[1]) : 120;
  if (argc > 2) gJobs = std::atoi(argv[2]);
  if (gJobs < 1 || gJobs > 100000) giveUp("the number of jobs must lie between 1 and 100000");
  std::string bin = testing::builtProgram("TolvernTool");
  std::string launcher = testing::builtProgram("pid1_launcher");

  // Pages of a freshly built binary still dirty in the page cache would
  // count as the daemon's own.
  sync();
  TempRoot root;
  prepareRoot(root);
  root.makeDirs("/bus");
  testing::PrivateBus bus(root.at("/bus"));
  if (!bus.running()) giveUp("no private bus");
  bus.exportAsSystemBus();
  std::optional<testing::LogindMock> logind;
  if (access("/usr/lib/python3/dist-packages/dbusmock", F_OK) == 0) logind.emplace(bus.address());

  double today = CalendarDate::date().timeIntervalSinceReferenceDate() - 60;
  Array jobs;
  for (int i = 0; i < gJobs; ++i) jobs.push_back(Value(job(root, i, today, "/bin/true", Array{})));
  storeJobs(root, jobs);

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
  std::vector<std::string> daemonCommand = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child",
                                            "--mount-proc", launcher, bin};
  Child daemon;
  daemon.start(daemonCommand, env, root.at("/daemon.log"));
  pid_t daemonPid = findBelow(daemon.pid, "TolvernTool");
  if (!daemonPid) giveUp("the daemon did not start:\n" + readText(root.at("/daemon.log")));

  std::string place = root.at("/cron");
  root.makeDirs("/cron");
  std::string cronBinary = findCron(place);
  Child cron;
  cron.start(cronCommand(cronBinary, place), {"PATH=/usr/bin:/bin"}, place + "/cron.log");
  pid_t cronPid = findBelow(cron.pid, "cron");
  if (!cronPid) giveUp("cron did not start:\n" + readText(place + "/cron.log"));

  sleep(5);  // both settle: the daemon's first pass, cron's first look
  Sample daemonBefore = sample(daemonPid), cronBefore = sample(cronPid);
  std::printf("Idling %.0f s: the daemon with %d jobs (none due) beside cron -f with %d lines\n",
              idleSeconds, gJobs, gJobs);
  std::fflush(stdout);
  usleep(static_cast<useconds_t>(idleSeconds * 1e6));
  Sample daemonAfter = sample(daemonPid), cronAfter = sample(cronPid);
  std::printf("%-22s %8s %8s %8s %8s %8s %10s %8s %10s\n", "", "dirty kB", "priv kB", "anon kB",
              "rss kB", "pss kB", "cpu ms", "wakeups", "per min");
  printIdle("TolvernTool daemon", daemonBefore, daemonAfter, idleSeconds);
  printIdle("cron -f", cronBefore, cronAfter, idleSeconds);
  std::printf("the daemon's dirty memory (Private_Dirty: what only swap can take back): %ld kB,"
              " %.2f kB a job (target: at most 450 kB with 200 jobs, 0.5 kB more a job); cron's"
              " %ld kB\nthe daemon's mappings with dirty pages:\n%s",
              daemonAfter.dirtyKb, static_cast<double>(daemonAfter.dirtyKb) / gJobs,
              cronAfter.dirtyKb, daemonAfter.dirtiest.c_str());
  std::printf("(the daemon's 60-second timer accounts for %.0f wake-ups)\n",
              idleSeconds / 60);
  daemon.stop(daemonPid);
  cron.stop(cronPid);

  // One pass with nothing due, in this process, over the same store.
  {
    ComOrvaneJobController controller;
    controller.readJobsFromPrefs();
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
      double start = now();
      if (controller.runJobsThatAreDue()) giveUp("a job was due");
      times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("due-job pass, nothing due, %d jobs: median %.2f ms, fastest %.2f ms\n", gJobs,
                times[times.size() / 2] * 1000, times.front() * 1000);
  }

  // A minute while one job runs.
  jobs.clear();
  jobs.push_back(Value(job(root, 0, 0, "/bin/sleep", Array{"75"})));
  storeJobs(root, jobs);
  unlink(root.at("/var/log/bench-0.log").c_str());  // a log dated now would count as a run
  unlink(root.at("/var/run/tolvernd.pid").c_str());
  Child busy;
  busy.start(daemonCommand, env, root.at("/daemon-busy.log"));
  pid_t busyPid = findBelow(busy.pid, "TolvernTool");
  if (!busyPid || !findBelow(busyPid, "sleep"))
    giveUp("the job did not start:\n" + readText(root.at("/daemon-busy.log")));
  sleep(2);
  Sample busyBefore = sample(busyPid);
  sleep(60);
  Sample busyAfter = sample(busyPid);
  std::printf("while one job runs, 60 s: %ld wake-ups (the pass's 10-second slices: 6)\n",
              busyAfter.wakeUps - busyBefore.wakeUps);
  busy.stop(busyPid);
  return 0;
}
