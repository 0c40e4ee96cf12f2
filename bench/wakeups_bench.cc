// Prints how often the tool's own process wakes while one job runs: its
// voluntary context switches (every time it blocks and is woken again),
// summed over its threads, over a window that starts once the job's program
// runs. A process that waits without polling wakes only at the end of each
// of its slices (10 seconds in a due-job pass).
//
//   build/bin/wakeups_bench [seconds] [subject]
//
// seconds: the window (60 unless given). subject: "-X" (the default), a -X
// run whose one due job sleeps through the window; "daemon", the background
// daemon with the same job due. Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/preferences.h"
#include "platform/value.h"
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

void pause(double seconds) {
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

// The first child of `parent` whose command name is `name`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(dir)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && comm == name) {
      found = pid;
      break;
    }
  }
  closedir(dir);
  return found;
}

pid_t spawnTool(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  std::vector<std::string> args{tolvern::testing::builtProgram("TolvernTool")};
  args.insert(args.end(), arguments.begin(), arguments.end());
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

// The tool's process and the job's process running under it.
struct Subject {
  pid_t tool = 0;
  pid_t job = 0;
};

// Starts the subject and waits until its job's program runs.
Subject startSubject(const std::string& kind, const TempRoot& root) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.at("/no-bus")};
  Subject subject;
  if (kind == "-X") {
    subject.tool = spawnTool({"-X"}, env);
  } else {
    std::fprintf(stderr, "wakeups_bench: the subject \"%s\" is not built yet\n", kind.c_str());
    std::exit(1);
  }
  double deadline = now() + 20;
  while (now() < deadline) {
    // The job's process is the tool's child: "TolvernTool -j", which
    // becomes the job's program.
    if ((subject.job = childNamed(subject.tool, "sleep"))) return subject;
    pause(0.02);
  }
  std::fprintf(stderr, "wakeups_bench: the job did not start within 20 seconds\n");
  kill(subject.tool, SIGTERM);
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
  Subject subject = startSubject(kind, root);

  std::optional<long> voluntaryBefore = switchesOf(subject.tool, "voluntary_ctxt_switches");
  std::optional<long> involuntaryBefore = switchesOf(subject.tool, "nonvoluntary_ctxt_switches");
  double start = now();
  pause(seconds);
  std::optional<long> voluntaryAfter = switchesOf(subject.tool, "voluntary_ctxt_switches");
  std::optional<long> involuntaryAfter = switchesOf(subject.tool, "nonvoluntary_ctxt_switches");
  double window = now() - start;
  bool jobStillRan = kill(subject.job, 0) == 0;

  kill(subject.job, SIGTERM);
  int status = 0;
  waitpid(subject.tool, &status, 0);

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
    std::printf("(the tool ended with wait status %d after its job was stopped)\n", status);
  return 0;
}
