// Execution operations of ComOrvaneScheduledJob: the gate that decides
// whether the job may run now, the due check, the start of the job's
// process ("TolvernTool -j <id>" with the job's log file as its output and
// the TOLVERN_* variables in its environment) and the bookkeeping at its end.
#include <fcntl.h>
#include <sys/stat.h>

#include "admin/getpath.h"
#include "jobs/job_environment.h"
#include "jobs/job_log_file.h"
#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process_context.h"
#include "platform/task.h"

namespace tolvern {
namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string displayName(const std::optional<std::string>& name) {
  return name ? *name : std::string("(null)");
}

// Under a test root nothing may be written outside it: a job whose log file
// lies elsewhere (a built-in default job's, say) is not started there.
bool logPathAllowed(const std::string& logPath) {
  if (!usingTestRoot()) return true;
  const std::string& root = systemRoot();
  return logPath.size() > root.size() && logPath.compare(0, root.size(), root) == 0 &&
         logPath[root.size()] == '/' && logPath.find("/../") == std::string::npos;
}

std::optional<std::string>& jobProgramOverride() {
  static std::optional<std::string> path;
  return path;
}

std::optional<std::string> jobProgram() {
  if (jobProgramOverride()) return jobProgramOverride();
  return executablePath();
}

}  // namespace

void ComOrvaneScheduledJob::setJobProgramForTesting(std::optional<std::string> path) {
  jobProgramOverride() = std::move(path);
}

bool ComOrvaneScheduledJob::permittedToRun() const {
  const ComOrvaneScheduler* schedule = scheduler();
  bool batteryRuleApplies = runOnBattery_ == 0 && !(schedule && schedule->allowsRunOnBattery());
  if (batteryRuleApplies && powerSourceState() == kPowerSourceBattery) return false;
  bool idleRuleApplies = waitForIdle_ && schedule && schedule->allowsWaitForIdle();
  if (idleRuleApplies && idleTimeSeconds() < static_cast<uint32_t>(idleTime_)) return false;
  return true;
}

bool ComOrvaneScheduledJob::isDue() const {
  if (!permittedToRun()) return false;
  if (!enabled_) return false;
  if (!scheduler_) return false;
  return scheduler_->isTimeToRun(lastRunStartDate_);
}

std::shared_ptr<Task> ComOrvaneScheduledJob::run(bool scheduleOverride) {
  lastRunDateMerged();
  if (!scheduleOverride && !isDue()) return nullptr;
  if (!pathToScript_ || !fileExists(*pathToScript_)) return nullptr;
  if (isRunning_) return nullptr;
  // A relative program would be found from whatever directory the starting
  // process was given.
  if ((*pathToScript_)[0] != '/') {
    logMessage("Job %s not started: its program %s is not an absolute path",
               displayName(name_).c_str(), pathToScript_->c_str());
    return nullptr;
  }

  isRunning_ = true;
  setLastRunStartDate(std::nullopt);
  std::string logPath = expandTildeInPath(logFileName_.value_or(""));
  std::string error;
  UniqueFd log;
  if (!logPathAllowed(logPath)) {
    logMessage("Job %s not started: its log file %s lies outside the test root %s",
               displayName(name_).c_str(), logPath.c_str(), systemRoot().c_str());
    isRunning_ = false;
    return nullptr;
  }
  if (!openJobLogFile(logPath, &log, &error)) {
    logMessage("Job %s not started: %s", displayName(name_).c_str(), error.c_str());
    isRunning_ = false;
    return nullptr;
  }

  std::optional<std::string> tool = jobProgram();
  if (!tool) {
    logMessage("Job %s not started: the tool's own path cannot be found",
               displayName(name_).c_str());
    isRunning_ = false;
    return nullptr;
  }
  auto task = std::make_shared<Task>();
  task->setLaunchPath(*tool);
  task->setArguments({"-j", jobID_});
  if (!task->setStandardOutput(log.get()) || !task->setStandardError(log.get())) {
    logMessage("Job %s not started: cannot hand its log file over", displayName(name_).c_str());
    isRunning_ = false;
    return nullptr;
  }
  // For an ordinary user who started the set-user-ID tool, the job gets
  // none of their environment and not their standard input. A test root
  // stays in effect for the job's own TolvernTool -j.
  bool forOrdinaryUser = processContext().realUserIdAtStart != 0;
  std::vector<std::string> inherited;
  if (!forOrdinaryUser) {
    inherited = currentProcessEnvironment();
  } else if (usingTestRoot()) {
    inherited.push_back("TOLVERN_ROOT=" + systemRoot());
  }
  if (forOrdinaryUser) {
    // Nor their terminal: ^C, ^Z or a hang-up there reaches only the tool.
    task->setNewSession(true);
    UniqueFd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!nothing || !task->setStandardInput(nothing.get())) {
      logMessage("Job %s not started: cannot give it an empty standard input",
                 displayName(name_).c_str());
      isRunning_ = false;
      return nullptr;
    }
  }
  JobEnvironmentInput input{name_, logPath, jobID_, varValues_ ? &*varValues_ : nullptr};
  std::vector<std::string> environment = buildJobEnvironment(std::move(inherited), input);
  // The job gets the core-dump limit of the caller, through "-j".
  if (const std::optional<struct rlimit>& core = processContext().startCoreLimit)
    setEnvironmentVariable(environment, kJobCoreLimitVariable, coreLimitText(*core));
  task->setEnvironment(std::move(environment));

  Task* started = task.get();
  taskEndObservation_.observe(started,
                              [this](const Notification& note) { jobDidEnd(note); });
  if (!task->launch(&error)) {
    taskEndObservation_.cancel();
    logMessage("Job %s not started: %s", displayName(name_).c_str(), error.c_str());
    isRunning_ = false;
    return nullptr;
  }
  jobTask_ = task;
  jobTaskStdOut_ = std::move(log);
  return task;
}

void ComOrvaneScheduledJob::jobDidEnd(const Notification& notification) {
  if (!jobTask_ || notification.object != jobTask_.get()) return;
  int status = jobTask_->terminationStatus();
  taskEndObservation_.cancel();
  jobTask_.reset();
  jobTaskStdOut_.reset();
  isRunning_ = false;
  if (status != 0 && !(logFileName_ && fileExists(*logFileName_)))
    setLastRunStartDate(CalendarDate());
  setLastRunEndDate(logFileDate());
}

}  // namespace tolvern
