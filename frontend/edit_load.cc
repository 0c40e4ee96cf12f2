/*
 * Puts several kinds of writers on one job list at once and counts which of their changes vanish
 * from it. A run stores a fresh list, starts a thread for each writer loop and, if asked, the
 * daemon, and lets the loops go round until a shared deadline. Each loop remembers its last
 * successful write, looks for it before making the next and once more at the end, then adds its
 * counts to a Tally under a mutex. The daemon has no loop here, so its runs are judged afterwards
 * by comparing the job history with the stored dates.
 */
#include "frontend/edit_load.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "frontend/frontend.h"
#include "jobs/job_controller.h"
#include "platform/calendar_date.h"
#include "platform/preferences.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "platform/unique_fd.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::frontend::testing {
namespace {

using ::tolvern::testing::builtProgram;

// Index 7 gives "J007". The width is a minimum, so 1000 gives "J1000", and the buffer has room for
// any int.
std::string jobId(int index) {
  char id[16];
  snprintf(id, sizeof id, "J%03d", index);
  return id;
}

// Each run of a job adds a line to this file.
std::string runsFile(const std::string& logFolder, int index) {
  return logFolder + "/" + jobId(index) + ".runs";
}

// A file that cannot be opened counts as no lines, which is right for a job that has not run yet.
// Only newlines count, so a line still being written is left out.
size_t linesIn(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return 0;
  size_t lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
  fclose(f);
  return lines;
}

// In a short form (without run dates), as a minimal front-end
// may store it: the tool's runs fill the rest in, and must do so without
// putting back what others record meanwhile.
Array fixtureJobs(int count, const std::string& logFolder) {
  // The script of each job appends exactly one line to its runs file; runLoop relies on that to
  // tell a run that happened from one that did not.
  Array jobs;
  for (int i = 0; i < count; ++i)
    jobs.push_back(Value(Dictionary{{"id", jobId(i)},
                                    {"name", "Job " + jobId(i)},
                                    {"pathToScript", "/bin/sh"},
                                    {"arguments", Array{"-c", "echo ran >> " + runsFile(logFolder, i)}},
                                    {"logFileName", logFolder + "/" + jobId(i) + ".log"},
                                    {"Schedule Type", "Interval"},
                                    {"Schedule Info", Array{Value(1)}},
                                    {"enabled", true},
                                    {"waitForIdle", false},
                                    {"idleTime", 300},
                                    {"runOnBattery", true}}));
  return jobs;
}

// The pointer leads into `jobs` itself, so it holds only while that array lives and is not
// changed. Entries of another type are passed over, and null means no job has the id.
const Dictionary* jobIn(const Array& jobs, const std::string& id) {
  for (const Value& job : jobs) {
    if (!job.isDictionary()) continue;
    const Value* v = job.dictionary().find("id");
    if (v && v->isString() && v->string() == id) return &job.dictionary();
  }
  return nullptr;
}

/// The job with `id` as the store holds it now.
std::optional<Dictionary> storedJob(const std::string& id) {
  std::optional<Value> jobs = Preferences(Preferences::domainFilePath()).copyValue(kScheduledJobsKey);
  if (!jobs || !jobs->isArray()) return std::nullopt;
  // The job is copied out because jobIn points into the local list, which is gone once this
  // returns.
  const Dictionary* job = jobIn(jobs->array(), id);
  return job ? std::optional<Dictionary>(*job) : std::nullopt;
}

// A missing job, a missing key and a value of another type all give nullopt. Callers compare that
// with the name they expect, so each of these counts as a lost write.
std::optional<std::string> stringAt(const std::optional<Dictionary>& job, const char* key) {
  const Value* v = job ? job->find(key) : nullptr;
  return v && v->isString() ? std::optional<std::string>(v->string()) : std::nullopt;
}

std::optional<double> dateAt(const std::optional<Dictionary>& job, const char* key) {
  const Value* v = job ? job->find(key) : nullptr;
  return v && v->isDate() ? std::optional<double>(v->date().seconds) : std::nullopt;
}

double now() { return CalendarDate::date().timeIntervalSinceReferenceDate(); }

/// Shared by the writers of one run.
struct Tally {
  std::mutex mutex;
  EditLoadResult result;
  // Set before the first writer thread starts and only read after that, so over() needs no lock;
  // `result` is what the mutex guards.
  std::chrono::steady_clock::time_point end;

  bool over() const { return std::chrono::steady_clock::now() >= end; }
  // `kind` picks the counter pair, for example &EditLoadResult::ctl. Each loop keeps its own
  // counts and calls this once as it ends, so loops of one kind add up.
  void add(WriterCount EditLoadResult::*kind, int writes, int lost) {
    std::lock_guard<std::mutex> guard(mutex);
    (result.*kind).writes += writes;
    (result.*kind).lost += lost;
  }
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> guard(mutex);
    ++result.failures;
    // Every failure is counted, but only the first five texts are kept, so a command that fails
    // each round cannot flood the report.
    if (result.failureTexts.size() < 5) result.failureTexts.push_back(why);
  }
};

// Callers put their index in the link name, and run loops use another prefix, so no two front-ends
// of one load share a name.
FrontendOptions frontendOptions(const std::string& linkName) {
  FrontendOptions options;
  options.toolPath = builtProgram("TolvernTool");
  options.linkName = linkName;
  return options;
}

// Loads, checks that its last name is there, renames its job, stores.
void frontEndLoop(int index, const std::string& id, Tally& tally) {
  Frontend frontend(frontendOptions("Tolvern-load-" + std::to_string(index)));
  std::optional<std::string> last;
  int writes = 0, lost = 0;
  for (int i = 0; !tally.over(); ++i) {
    std::string error;
    if (!frontend.loadJobs(&error)) {
      tally.fail("-r: " + error);
      continue;
    }
    Array& jobs = *frontend.configuration().jobs;
    // The cast only undoes the const that jobIn adds: `jobs` is the front-end's own mutable list,
    // and the rename must land in it for storeConfiguration to send it.
    Dictionary* job = const_cast<Dictionary*>(jobIn(jobs, id));
    if (!job) {
      tally.fail("job " + id + " is gone");
      break;
    }
    const Value* name = job->find("name");
    // This must come before the rename below, which would hide the evidence. If "front-end 0 #3"
    // was stored and the list now says "front-end 0 #2", another writer put back an older copy.
    if (last && !(name && *name == Value(*last))) ++lost;
    std::string renamed = "front-end " + std::to_string(index) + " #" + std::to_string(i);
    job->set("name", renamed);
    if (!frontend.storeConfiguration(&error)) {
      tally.fail("-w: " + error);
      continue;
    }
    // Reached only after a successful store, so a rename that was refused is never expected to be
    // found later.
    last = renamed;
    ++writes;
  }
  // The last rename has no later round to check it, so it is looked up in the store directly.
  if (last && stringAt(storedJob(id), "name") != last) ++lost;
  tally.add(&EditLoadResult::frontEnds, writes, lost);
}

void ctlLoop(int index, const std::string& id, const std::string& rootPath,
             const std::string& busAddress, Tally& tally) {
  std::optional<std::string> last;
  int writes = 0, lost = 0;
  for (int i = 0; !tally.over(); ++i) {
    // Read straight from the store before the next edit replaces the name; afterwards a loss could
    // no longer be seen.
    if (last && stringAt(storedJob(id), "name") != last) ++lost;
    std::string renamed = "tolvernctl " + std::to_string(index) + " #" + std::to_string(i);
    ::tolvern::testing::RunOptions o;
    o.argv = {builtProgram("tolvernctl"), "edit", id, "--name", renamed};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + rootPath,
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress,
                                     "TOLVERN_TOOL=" + builtProgram("TolvernTool")};
    ::tolvern::testing::RunResult r = ::tolvern::testing::runProcess(o);
    if (r.exitStatus() != 0) {
      tally.fail("tolvernctl edit: " + r.err);
      continue;
    }
    last = renamed;
    ++writes;
  }
  if (last && stringAt(storedJob(id), "name") != last) ++lost;
  tally.add(&EditLoadResult::ctl, writes, lost);
}

// Runs its job again and again; each run's start date must stay stored
// (dates are stored in whole seconds) until the next run replaces it. A -x
// that finds the job running already (the daemon's run) starts nothing:
// only a run that happened (its line in the job's file) counts.
void runLoop(int index, const std::string& id, const std::string& runs, Tally& tally) {
  Frontend frontend(frontendOptions("Tolvern-load-run-" + std::to_string(index)));
  std::optional<double> startedBy;
  int writes = 0, lost = 0;
  // A later date than expected is fine, since the daemon may have run the same job meanwhile; only
  // a missing or an older one means that this run's date was overwritten.
  auto putBack = [&] {
    std::optional<double> stored = dateAt(storedJob(id), "lastRunStartDate");
    return startedBy && !(stored && *stored >= *startedBy);
  };
  while (!tally.over()) {
    if (putBack()) ++lost;
    // Rounded down to match the stored precision: a run begun at 1000.7 may be stored as 1000,
    // which would look older than 1000.7 and be counted as lost.
    double start = std::floor(now());
    size_t before = linesIn(runs);
    std::string error;
    if (!frontend.runJob(id, nullptr, &error)) {
      // The daemon's run of the job: this one starts nothing, as it should.
      if (error.find("it is already running") == std::string::npos) tally.fail("-x: " + error);
      continue;
    }
    if (linesIn(runs) == before) continue;
    startedBy = start;
    ++writes;
  }
  if (putBack()) ++lost;
  tally.add(&EditLoadResult::runs, writes, lost);
}

// The daemon as the service manager starts it: the child of process 1 of a
// pid namespace of its own (see testsupport/pid1_launcher_main.cc).
std::unique_ptr<Task> startDaemon(const std::string& rootPath, const std::string& busAddress,
                                  UniqueFd* launcherInput, Tally& tally) {
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return nullptr;
  // The caller holds the write end, so the launcher's standard input does not reach end of file
  // while the daemon is meant to run.
  launcherInput->reset(input[1]);
  UniqueFd log(open((rootPath + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    0644));
  auto launcher = std::make_unique<Task>();
  launcher->setLaunchPath("/usr/bin/unshare");
  // With --kill-child, killing unshare also kills its child, which is process 1 of the new
  // namespace; the kernel then ends everything else in there. run() depends on this to stop the
  // daemon with one signal.
  launcher->setArguments({"--pid", "--fork", "--kill-child", "--mount-proc",
                          builtProgram("pid1_launcher"), builtProgram("TolvernTool")});
  launcher->setEnvironment({"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + rootPath,
                            "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress});
  launcher->setStandardInput(input[0]);
  close(input[0]);
  launcher->setStandardOutput(log.get());
  launcher->setStandardError(log.get());
  std::string error;
  if (!launcher->launch(&error)) {
    tally.fail("the daemon could not be started: " + error);
    return nullptr;
  }
  return launcher;
}

// Each job that nobody else touches and that the history says the daemon
// ran to its end must still have a run date from this load.
void countDaemonRuns(int firstOwnJob, int jobs, double startedBy, Tally& tally) {
  Preferences store(Preferences::domainFilePath());
  std::optional<Value> history = store.copyValue(kJobHistoryKey);
  std::optional<Value> list = store.copyValue(kScheduledJobsKey);
  if (!history || !history->isArray() || !list || !list->isArray()) return;
  int writes = 0, lost = 0;
  for (int i = firstOwnJob; i < jobs; ++i) {
    // Matches the name given by fixtureJobs, for example "Job J005 completed". This works only for
    // jobs that no writer renames, hence the start at firstOwnJob.
    const Value completed("Job " + jobId(i) + " completed");
    bool ran = false;
    for (const Value& entry : history->array()) {
      const Value* message = entry.isDictionary() ? entry.dictionary().find("Message") : nullptr;
      // Several completions of one job still make one write, because only its latest end date can
      // be checked.
      ran |= message && *message == completed;
    }
    if (!ran) continue;
    ++writes;
    const Dictionary* job = jobIn(list->array(), jobId(i));
    std::optional<double> end = job ? dateAt(*job, "lastRunEndDate") : std::nullopt;
    // The fixture has no run dates, so a missing one after a completed run means that an older
    // copy of the list was stored over it.
    if (!end || *end < startedBy) ++lost;
  }
  tally.add(&EditLoadResult::daemon, writes, lost);
}

}  // namespace

EditLoad::EditLoad() : root_(std::make_unique<::tolvern::testing::TempRoot>()) {
  root_->writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root_->makeDirs("/var/run");
  root_->makeDirs("/var/log");
  root_->writeFile("/run/tolvern-test/idle-ms", "100000000\n");
  root_->writeFile("/sys/class/power_supply/AC/type", "Mains\n");
  root_->writeFile("/sys/class/power_supply/AC/online", "1\n");
  root_->makeDirs("/bus-policy");
  // The policy must be in its directory before the bus is created below with that directory.
  std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                             root_->at("/bus-policy/com.orvane.Tolvern.conf"));
  root_->makeDirs("/bus");
  bus_ = std::make_unique<::tolvern::testing::PrivateBus>(
      root_->at("/bus"), std::vector<std::string>{root_->at("/bus-policy")}, false);
  if (bus_->running()) bus_->exportAsSystemBus();
}

EditLoad::~EditLoad() {
  // The bus goes before its files do: root_ is destroyed only after this body.
  bus_.reset();
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool EditLoad::ready() const { return bus_->running(); }

EditLoadResult EditLoad::run(const EditLoadOptions& options) {
  Preferences store(Preferences::domainFilePath());
  store.setValue(kScheduledJobsKey, Value(fixtureJobs(options.jobs, root_->at("/var/log"))));
  store.setValue(kDefaultJobListVersionKey, Value(211));
  // Emptied so that countDaemonRuns finds only completions from this load.
  store.setValue(kJobHistoryKey, Value(Array{}));
  Tally tally;
  if (!store.synchronize()) {
    tally.fail("the job list could not be stored");
    return tally.result;
  }
  // Checked only between rounds, so a command under way at the deadline still finishes and the run
  // lasts a little longer than asked.
  tally.end = std::chrono::steady_clock::now() +
              std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  std::vector<std::thread> writers;
  // Indexes overlap on purpose. With 2 front-ends, 1 ctl loop and 4 run loops, J000 and J001 are
  // renamed by front-ends, J002 by tolvernctl, and J000 to J003 are run, so `jobs` must be at
  // least 4.
  for (int i = 0; i < options.frontEnds; ++i)
    writers.emplace_back(frontEndLoop, i, jobId(i), std::ref(tally));
  for (int i = 0; i < options.ctlLoops; ++i)
    writers.emplace_back(ctlLoop, i, jobId(options.frontEnds + i), root_->path(), bus_->address(),
                         std::ref(tally));
  for (int i = 0; i < options.runLoops; ++i)
    writers.emplace_back(runLoop, i, jobId(i), runsFile(root_->at("/var/log"), i), std::ref(tally));
  // Taken before the daemon starts and rounded down like the stored dates, so no run of its own
  // can end earlier than this.
  const double startedBy = std::floor(now());
  UniqueFd launcherInput;
  std::unique_ptr<Task> daemon;
  if (options.daemon) daemon = startDaemon(root_->path(), bus_->address(), &launcherInput, tally);
  for (std::thread& writer : writers) writer.join();
  if (daemon) {
    kill(daemon->processIdentifier(), SIGKILL);  // and with it the namespace
    daemon->waitUntilExit();
    // The first job that no loop renames or runs: with the counts above, max(2 + 1, 4) is 4, so
    // J004 onwards belong to the daemon alone. The daemon is dead by now, so the store no longer
    // changes while it is counted.
    const int firstOwnJob = std::max(options.frontEnds + options.ctlLoops, options.runLoops);
    countDaemonRuns(firstOwnJob, options.jobs, startedBy, tally);
  }
  return tally.result;
}

}  // namespace tolvern::frontend::testing
