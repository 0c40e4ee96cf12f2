// Prints how often the tool's own process wakes while one job runs: its
// voluntary context switches (every time it blocks and is woken again),
// summed over its threads, over a window that starts once the job's program
// runs. A process that waits without polling wakes only at the end of each
// of its slices (10 seconds in a due-job pass).
//
//   build/bin/wakeups_bench [seconds] [subject]
//
// The tool runs on a private system bus of the bench's own.
//
// seconds: the window (60 unless given). subject: "-X" (the default), a -X
// run whose one due job sleeps through the window; "daemon", the background
// daemon with the same job due, started as the service manager would start
// it (its parent is process 1 of a pid namespace of its own: unshare and the
// test suite's pid1_launcher). Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/preferences.h"
#include "platform/value.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

using tolvern::Array;
using tolvern::Dictionary;
using tolvern::Preferences;
using tolvern::Value;
using tolvern::testing::TempRoot;

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepFor(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Stores one due job whose program sleeps for `seconds`.
void storeSleepingJob(const TempRoot& root, int seconds) {
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/log");
  root.makeDirs("/var/run");
  Array jobs{Value(Dictionary{{"id", "WAKEUPS"},
                              {"name", "Wake-ups"},
                              {"Schedule Type", "Interval"},
                              {"Schedule Info", Array{1}},
                              {"pathToScript", "/bin/sleep"},
                              {"arguments", Array{std::to_string(seconds)}},
                              {"logFileName", root.at("/var/log/wakeups.log")},
                              {"enabled", true},
                              {"waitForIdle", false},
                              {"runOnBattery", true}})};
  Preferences& prefs = Preferences::shared();
  prefs.setValue("Scheduled Jobs", Value(jobs));
  prefs.setValue("Default job list version", Value(211));
  prefs.synchronize();
}

// The value of `field` ("voluntary_ctxt_switches") in /proc/PID/task/TID/status
// summed over the process's threads; absent when the process is gone.
std::optional<long> switchesOf(pid_t pid, const char* field) {
  std::string dirPath = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) return std::nullopt;
  long total = 0;
  bool any = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(dirPath + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':') {
        total += std::atol(line.c_str() + std::strlen(field) + 1);
        any = true;
      }
    }
  }
  closedir(dir);
  if (!any) return std::nullopt;
  return total;
}

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  std::string name;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> all;
  DIR* dir = opendir("/proc");
  if (!dir) return all;
  while (dirent* entry = readdir(dir)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    all.push_back({pid, ppid, text.substr(open + 1, close - open - 1)});
  }
  closedir(dir);
  return all;
}

// A process named `name` below `top` whose parent is named `parentName`:
// the job's program and the tool that started it. Both 0 when none.
std::pair<pid_t, pid_t> findBelow(pid_t top, const std::string& name,
                                  const std::string& parentName) {
  std::vector<ProcessEntry> all = processes();
  std::vector<pid_t> below{top};
  for (size_t i = 0; i < below.size(); ++i)
    for (const ProcessEntry& p : all)
      if (p.parent == below[i]) below.push_back(p.pid);
  for (const ProcessEntry& p : all) {
    if (p.name != name || std::find(below.begin(), below.end(), p.pid) == below.end()) continue;
    for (const ProcessEntry& q : all)
      if (q.pid == p.parent && q.name == parentName) return {p.pid, q.pid};
  }
  return {0, 0};
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  std::vector<std::string> args = arguments;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "wakeups_bench: cannot start %s: %s\n", argv[0], strerror(error));
    std::exit(1);
  }
  return pid;
}

// What was started, the tool's process and the job's process under it.
struct Subject {
  pid_t started = 0;
  pid_t tool = 0;
  pid_t job = 0;
};

// Starts the subject on the bus at `busAddress` and waits until its job's
// program runs.
Subject startSubject(const std::string& kind, const TempRoot& root, const std::string& busAddress) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
  const std::string tool = tolvern::testing::builtProgram("TolvernTool");
  Subject subject;
  if (kind == "-X") {
    subject.started = spawn({tool, "-X"}, env);
  } else if (kind == "daemon") {
    subject.started = spawn({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                             tolvern::testing::builtProgram("pid1_launcher"), tool},
                            env);
  } else {
    std::fprintf(stderr, "wakeups_bench: no subject \"%s\" (-X or daemon)\n", kind.c_str());
    std::exit(1);
  }
  double deadline = now() + 20;
  while (now() < deadline) {
    // The job's process is the tool's child: "TolvernTool -j", which
    // becomes the job's program.
    std::tie(subject.job, subject.tool) = findBelow(subject.started, "sleep", "TolvernTool");
    if (subject.job) return subject;
    sleepFor(0.02);
  }
  std::fprintf(stderr, "wakeups_bench: the job did not start within 20 seconds\n");
  kill(subject.started, SIGKILL);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "wakeups_bench: needs root\n");
    return 1;
  }
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string kind = argc > 2 ? argv[2] : "-X";
  if (seconds < 1) {
    std::fprintf(stderr, "usage: wakeups_bench [seconds] [-X|daemon]\n");
    return 1;
  }

  TempRoot root;
  storeSleepingJob(root, seconds + 30);
  // A system bus of its own, as a real machine has one: without it the
  // tool would try to reach one now and then.
  root.makeDirs("/bus");
  tolvern::testing::PrivateBus bus(root.at("/bus"));
  if (!bus.running()) {
    std::fprintf(stderr, "wakeups_bench: cannot start a private bus (dbus-daemon)\n");
    return 1;
  }
  Subject subject = startSubject(kind, root, bus.address());

  std::optional<long> voluntaryBefore = switchesOf(subject.tool, "voluntary_ctxt_switches");
  std::optional<long> involuntaryBefore = switchesOf(subject.tool, "nonvoluntary_ctxt_switches");
  double start = now();
  sleepFor(seconds);
  std::optional<long> voluntaryAfter = switchesOf(subject.tool, "voluntary_ctxt_switches");
  std::optional<long> involuntaryAfter = switchesOf(subject.tool, "nonvoluntary_ctxt_switches");
  double window = now() - start;
  bool jobStillRan = kill(subject.job, 0) == 0;

  // The daemon stops on SIGTERM, ending its job; -X ends once its job has.
  kill(kind == "daemon" ? subject.tool : subject.job, SIGTERM);
  int status = 0;
  waitpid(subject.started, &status, 0);

  if (!voluntaryBefore || !voluntaryAfter || !involuntaryBefore || !involuntaryAfter) {
    std::fprintf(stderr, "wakeups_bench: the tool's process ended during the window\n");
    return 1;
  }
  if (!jobStillRan) {
    std::fprintf(stderr, "wakeups_bench: the job ended during the window\n");
    return 1;
  }
  long wakeups = *voluntaryAfter - *voluntaryBefore;
  double perMinute = static_cast<double>(wakeups) * 60.0 / window;
  std::printf("TolvernTool %s, one job running, %.1f s: %ld voluntary context switches "
              "(%.1f a minute; target: at most 7: %s), %ld involuntary\n",
              kind.c_str(), window, wakeups, perMinute, perMinute <= 7 ? "met" : "missed",
              *involuntaryAfter - *involuntaryBefore);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("(it ended with wait status %d after its job was stopped)\n", status);
  return 0;
}
