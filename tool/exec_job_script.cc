#include "tool/exec_job_script.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "jobs/handed_job.h"
#include "jobs/job_start_status.h"
#include "jobs/managed_jobs.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/process_context.h"
#include "platform/root_controlled_path.h"
#include "platform/signal_dispositions.h"
#include "tool/hardening.h"

namespace tolvern {
namespace {

const Dictionary* findStoredJob(const Value& jobs, const std::string& jobId) {
  if (!jobs.isArray()) return nullptr;
  for (const Value& job : jobs.array()) {
    if (!job.isDictionary()) continue;
    const Value* id = job.dictionary().find("id");
    if (id && id->isString() && id->string() == jobId) return &job.dictionary();
  }
  return nullptr;
}

std::vector<std::string> storedIds(const Value& jobs) {
  std::vector<std::string> ids;
  for (const Value& job : jobs.array()) {
    const Value* id = job.isDictionary() ? job.dictionary().find("id") : nullptr;
    if (id && id->isString()) ids.push_back(id->string());
  }
  return ids;
}

// Every signal unblocked and at its default action, whatever the process
// that started this one ignored or blocked. Handlers do not survive the
// exec, ignored signals do: so what is reset is what the kernel shows
// ignored and what this process changed itself (its handlers must not run
// in the moment between the unblocking and the exec). Without /proc to ask,
// every signal.
void resetSignalState() {
  SignalBits reset = changedSignals() | ignoredSignals().value_or(~SignalBits{0});
  resetSignalsToDefault(reset);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<std::string> programArguments(const Dictionary& job, const std::string& path) {
  std::vector<std::string> args{path};
  const Value* arguments = job.find("arguments");
  if (!arguments || !arguments->isArray()) return args;
  for (const Value& a : arguments->array())
    if (a.isString()) args.push_back(a.string());
  return args;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Ends the process with `status` (jobs/job_start_status.h) after one line
// saying why the job's program does not run.
[[noreturn]] void notStarted(int status, const std::string& jobId, const std::string& why) {
  logMessage({.priority = LogPriority::kError, .jobId = jobId}, "Job %s not started: %s",
             jobId.c_str(), why.c_str());
  exit(status);
}

}  // namespace

void startFreshJobLog() {
  if (!getenv(kJobFreshLogVariable)) return;
  unsetenv(kJobFreshLogVariable);
  // Only a regular file: a terminal or pipe given by hand is left alone.
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) < 0)
    logMessage("Cannot empty the job's log: %s", strerror(errno));
}

namespace {

// The stored job's program and arguments (as the program's argv), ending
// the process when the job or its program is not found.
std::vector<std::string> storedProgramAndArguments(const std::string& jobId) {
  // Of the whole store only these fields of the jobs are built; the rest is
  // read and checked just the same.
  static const PlistSelection kJobFields =
      PlistSelection().elements(PlistSelection().key("id").key("pathToScript").key("arguments"));
  std::string failure;
  std::optional<Value> jobs =
      Preferences::shared().readSelectedValue("Scheduled Jobs", kJobFields, &failure);
  if (!failure.empty()) notStarted(kJobNotStartedStatus, jobId, "the stored job list cannot be read");
  const Dictionary* job = jobs ? findStoredJob(*jobs, jobId) : nullptr;
  // Else one of configuration management's, as the runner took it (its
  // file's refusals were the runner's to tell).
  ManagedJobs managed;
  if (!job) {
    managed = readManagedJobs(jobs ? storedIds(*jobs) : std::vector<std::string>{}, false);
    job = managed.job(jobId);
  }
  if (!job) notStarted(kJobNotFoundStatus, jobId, "no stored or managed job has this id");
  const Value* path = job->find("pathToScript");
  if (!path || !path->isString()) notStarted(kJobNotFoundStatus, jobId, "it has no program");
  return programArguments(*job, path->string());
}

}  // namespace

bool execJobScript(const std::string& jobId) {
  if (processContext().realUserIdAtStart != 0) return false;
  // What the runner that started this process handed over, else the store.
  std::string ignored;
  std::optional<HandedJob> handed = takeHandedJob(jobId, true, &ignored);
  if (!ignored.empty())
    logMessage({.jobId = jobId}, "Not taking the job handed over (%s); reading the store",
               ignored.c_str());
  std::vector<std::string> args;
  if (handed) {
    args.push_back(std::move(handed->program));
    for (std::string& argument : handed->arguments) args.push_back(std::move(argument));
  } else {
    args = storedProgramAndArguments(jobId);
  }
  const std::string path = args.front();
  if (path.empty() || path[0] != '/')
    notStarted(kJobNotStartedStatus, jobId, "its program " + path + " is not an absolute path");

  // Checked again here, where the exec happens: root runs nothing that
  // another user could have put in the program's place. (A program that is
  // missing where only root could make it is not found by the exec.)
  std::string placement;
  if (!onlyRootCanChange(path, true, &placement))
    notStarted(kJobNotStartedStatus, jobId,
               "its program " + path + " is not root's alone to change: " + placement);

  for (const std::string& a : args)
    if (holdsNul(a)) notStarted(kJobNotStartedStatus, jobId, "its program or an argument holds a NUL character");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  resetSignalState();
  restoreCoreLimitForExec();
  execv(path.c_str(), argv.data());
  int error = errno;
  notStarted(error == ENOENT || error == ENOTDIR ? kJobNotFoundStatus : kJobNotStartedStatus, jobId,
             "cannot execute " + path + ": " + strerror(error));
}

}  // namespace tolvern
