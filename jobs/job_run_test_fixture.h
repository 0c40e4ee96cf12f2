// Test fixture for starting real jobs inside the test process: a temporary
// root, injected probe readings, the built TolvernTool as the program every
// job starts as ("-j <id>" then becomes the job's script), and helpers to
// write job scripts, store job lists and watch the processes of a job.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/process_table.h"
#include "platform/run_loop.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::testing {

class JobRunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Posts of the jobs' notifications must never reach the machine's bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_.at("/no-bus")).c_str(), 1);
    setSystemProbesForTesting(&probes_);
    probes_.setIdleSeconds(100000);
    ComOrvaneScheduledJob::setJobProgramForTesting(builtProgram("TolvernTool"));
    root_.makeDirs("/var/log");
    root_.makeDirs("/jobs");
  }

  void TearDown() override {
    ComOrvaneScheduledJob::setJobProgramForTesting(std::nullopt);
    setSystemProbesForTesting(nullptr);
  }

  std::string logPath(const std::string& id) const { return root_.at("/var/log/" + id + ".log"); }
  std::string marker(const std::string& name) const { return root_.at("/jobs/" + name); }

  /// A job running `body` with /bin/sh, logging to logPath(id), enabled, not
  /// waiting for idle, not running on battery, never run.
  Dictionary shellJob(const std::string& id, const std::string& type, Array info,
                      const std::string& body) const {
    std::string script = "/jobs/" + id + ".sh";
    root_.writeFile(script, body + "\n", 0755);
    Dictionary job{{"id", id},
                   {"name", "Job " + id},
                   {"pathToScript", "/bin/sh"},
                   {"arguments", Array{root_.at(script)}},
                   {"logFileName", logPath(id)},
                   {"enabled", true},
                   {"waitForIdle", false},
                   {"runOnBattery", false}};
    if (!type.empty()) job.set("Schedule Type", type);
    if (!info.empty()) job.set("Schedule Info", std::move(info));
    return job;
  }

  /// Stores `jobs` as the job list (with the default jobs already merged, so
  /// only these are loaded).
  void storeJobs(const Array& jobs) const {
    Preferences& prefs = Preferences::shared();
    prefs.setValue("Scheduled Jobs", Value(jobs));
    prefs.setValue("Default job list version", Value(211));
    ASSERT_TRUE(prefs.synchronize());
  }

  /// The stored value under `key` as another process would read it now.
  std::optional<Value> storedValue(const std::string& key) const {
    Preferences fresh(Preferences::domainFilePath());
    return fresh.copyValue(key);
  }

  /// The stored job dictionary with `id`.
  std::optional<Dictionary> storedJob(const std::string& id) const {
    std::optional<Value> jobs = storedValue("Scheduled Jobs");
    if (!jobs || !jobs->isArray()) return std::nullopt;
    for (const Value& job : jobs->array()) {
      const Value* jobId = job.isDictionary() ? job.dictionary().find("id") : nullptr;
      if (jobId && jobId->isString() && jobId->string() == id) return job.dictionary();
    }
    return std::nullopt;
  }

  /// The messages of the stored history, oldest first.
  std::vector<std::string> storedHistory() const {
    std::vector<std::string> messages;
    std::optional<Value> history = storedValue("Job History");
    if (!history || !history->isArray()) return messages;
    for (const Value& entry : history->array()) {
      const Value* message = entry.isDictionary() ? entry.dictionary().find("Message") : nullptr;
      if (message && message->isString()) messages.push_back(message->string());
    }
    return messages;
  }

  /// Runs the main loop until `done` or `timeoutSeconds` pass; true when done.
  static bool runLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
    double end = clockSeconds(TimerClock::Monotonic) + timeoutSeconds;
    while (!done()) {
      if (clockSeconds(TimerClock::Monotonic) >= end) return false;
      mainRunLoop().runFor(0.02);
    }
    return true;
  }

  /// Waits (without the run loop) until `done` or the timeout; true when done.
  static bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
    double end = clockSeconds(TimerClock::Monotonic) + timeoutSeconds;
    while (!done()) {
      if (clockSeconds(TimerClock::Monotonic) >= end) return false;
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return true;
  }

  /// The live descendants of `pid` (zombies left out), with their states.
  static std::vector<ProcessRecord> liveDescendants(pid_t pid) {
    std::vector<ProcessRecord> found;
    std::optional<std::vector<ProcessRecord>> table = readProcessTable("/proc");
    if (!table) return found;
    std::vector<pid_t> parents{pid};
    for (size_t i = 0; i < parents.size(); ++i) {
      for (const ProcessRecord& record : *table) {
        if (record.parentPid != parents[i]) continue;
        parents.push_back(record.pid);
        std::optional<ProcessRecord> fresh = readProcessRecord("/proc", record.pid);
        if (fresh && fresh->state != 'Z' && fresh->state != 'X') found.push_back(*fresh);
      }
    }
    return found;
  }

  static char processState(pid_t pid) {
    std::optional<ProcessRecord> record = readProcessRecord("/proc", pid);
    return record ? record->state : '?';
  }

  /// Whether `pid`, in `state`, is held: stopped ('T'), or the parent of a
  /// vfork() whose child is still to exec (a shell starting a command),
  /// which stops only once the child, stopped too, has.
  static bool held(pid_t pid, char state) {
    return state == 'T' || (state == 'D' && waitsForVforkChild("/proc", pid));
  }

  /// True when `pid` and every live descendant are held, and there are at
  /// least `minimumDescendants` of them.
  static bool wholeTreeStopped(pid_t pid, size_t minimumDescendants) {
    if (!held(pid, processState(pid))) return false;
    std::vector<ProcessRecord> tree = liveDescendants(pid);
    if (tree.size() < minimumDescendants) return false;
    for (const ProcessRecord& p : tree)
      if (!held(p.pid, p.state)) return false;
    return true;
  }

  /// True when `pid` and every live descendant run (not stopped).
  static bool wholeTreeRunning(pid_t pid) {
    char state = processState(pid);
    if (state == 'T' || state == '?') return false;
    for (const ProcessRecord& p : liveDescendants(pid))
      if (p.state == 'T') return false;
    return true;
  }

  TempRoot root_;
  FakeProbes probes_;
};

}  // namespace tolvern::testing
