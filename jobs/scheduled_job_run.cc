// Execution operations of ComOrvaneScheduledJob: the gate that decides
// whether the job may run now, the due check, the start of the job's
// process ("TolvernTool -j <id>" with the job's log file as its output and
// the TOLVERN_* variables in its environment) and the bookkeeping at its end.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/getpath.h"
#include "jobs/handed_job.h"
#include "jobs/job_environment.h"
#include "jobs/job_log_file.h"
#include "jobs/job_start_check.h"
#include "jobs/probes.h"
#include "jobs/scheduled_job.h"
#include "platform/clock.h"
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

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool fail(std::string* why, std::string reason) {
  *why = std::move(reason);
  return false;
}

std::string displayName(const std::optional<std::string>& name) {
  return name ? *name : std::string("(null)");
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

HoldBack ComOrvaneScheduledJob::holdBack() const {
  const ComOrvaneScheduler* schedule = scheduler();
  bool batteryRuleApplies = runOnBattery_ == 0 && !(schedule && schedule->allowsRunOnBattery());
  if (batteryRuleApplies && powerSourceState() == kPowerSourceBattery) return HoldBack::OnBattery;
  bool idleRuleApplies = waitForIdle_ && schedule && schedule->allowsWaitForIdle();
  // Past its deadline it no longer waits; a job without one asks nothing more.
  if (idleRuleApplies && limitState_ && limitState_->limits.deadline() &&
      (runPastDeadline_ || (pendingRetry() && pendingRetry()->pastDeadline) || isPastDeadline()))
    idleRuleApplies = false;
  if (idleRuleApplies && idleTimeSeconds() < static_cast<uint32_t>(idleTime_))
    return HoldBack::UserActive;
  return HoldBack::None;
}

bool ComOrvaneScheduledJob::retryIsDue() const {
  return limitState_ && limitState_->pendingRetry &&
         systemClock().now() >= limitState_->pendingRetry->at;
}

bool ComOrvaneScheduledJob::isDue() const {
  if (!permittedToRun()) return false;
  if (!enabled_) return false;
  if (retryIsDue()) return true;
  if (!scheduler_) return false;
  // A start in the future would hold the job back until then.
  CalendarDate lastStart = lastRunStartDate();
  if (lastStart > CalendarDate::date()) {
    if (!futureStartLogged_)
      logMessage(logFields(),
                 "Job %s last started at %s, which is in the future; counting it as never run",
                 displayName(name_).c_str(), lastStart.description().c_str());
    futureStartLogged_ = true;
    lastStart = CalendarDate();
  }
  return scheduler_->isTimeToRun(lastStart);
}

std::shared_ptr<Task> ComOrvaneScheduledJob::refuse(std::string reason) {
  RunState& state = runState();
  if (reason != state.lastRefusal) {
    logMessage(logFields(LogEvent::kJobNotStarted), "Job %s not started: %s",
               displayName(name_).c_str(), reason.c_str());
    state.lastRefusal = std::move(reason);
    state.refusalIsNew = true;
  }
  return nullptr;
}

std::optional<std::string> ComOrvaneScheduledJob::takeNewRefusal() {
  if (!runState_ || !runState_->refusalIsNew) return std::nullopt;
  runState_->refusalIsNew = false;
  return runState_->lastRefusal;
}

bool ComOrvaneScheduledJob::startable(std::string* why) const {
  // The checks a front-end makes too, before the job is stored.
  std::vector<StartProblem> problems = startProblems(*this);
  if (problems.empty()) return true;
  return fail(why, std::move(problems.front().reason));
}

// Everything that can refuse the start comes first, and the log file is
// emptied by the job's own process ("-j", see kJobFreshLogVariable) once it
// runs; a launch that fails gives the file back its date (or removes it when
// this run created it): a job that did not start keeps its dates and its
// log.
std::shared_ptr<Task> ComOrvaneScheduledJob::run(bool scheduleOverride,
                                                 JobLaunchObserver* observer) {
  runningElsewhere_ = false;
  lastRunDateMerged();
  if (!scheduleOverride && !isDue()) return nullptr;
  if (isRunning_) return nullptr;
  std::string error;
  if (!startable(&error)) return refuse(error);

  std::optional<std::string> tool = jobProgram();
  if (!tool) return refuse("the tool's own path cannot be found");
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
  const std::string logPath = logFilePath();
  JobEnvironmentInput input{name_, logPath, jobID_, varValues() ? &*varValues() : nullptr};
  std::vector<std::string> environment = buildJobEnvironment(std::move(inherited), input);
  // The job gets the core-dump limit of the caller, through "-j".
  if (const std::optional<struct rlimit>& core = processContext().startCoreLimit)
    setEnvironmentVariable(environment, kJobCoreLimitVariable, coreLimitText(*core));
  setEnvironmentVariable(environment, kJobFreshLogVariable, "1");
  // The job's process is handed what to run, so it need not read the store;
  // without it (no memory file could be made) it reads the store.
  UniqueFd handed = handJobOver(
      HandedJob{jobID_, *pathToScript_, arguments_.value_or(std::vector<std::string>{})}, &error);
  if (handed) {
    setEnvironmentVariable(environment, kHandedJobVariable, std::to_string(handed.get()));
  } else {
    logMessage(logFields(), "Job %s reads its program from the store: %s",
               displayName(name_).c_str(), error.c_str());
    removeEnvironmentVariable(environment, kHandedJobVariable);
    error.clear();
  }
  for (const std::string& variable : environment) {
    if (holdsNul(variable))
      return refuse("the value of " + variable.substr(0, variable.find('=')) +
                    " holds a NUL character");
  }

  auto task = std::make_shared<Task>();
  task->setLaunchPath(*tool);
  task->setArguments({"-j", jobID_});
  task->setEnvironment(std::move(environment));
  if (handed) task->setInheritedFds({handed.get()});
  if (forOrdinaryUser) {
    // Nor their terminal: ^C, ^Z or a hang-up there reaches only the tool.
    task->setNewSession(true);
    UniqueFd nothing(open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!nothing || !task->setStandardInput(nothing.get()))
      return refuse("cannot give it an empty standard input");
  }
  // The run is recorded before the file system shows anything of it (a
  // log file created for it would count as a run of now).
  JobLogFile log;
  bool logMissing = false;
  if (!log.openExisting(logPath, &logMissing, &error)) return refuse(error);
  if (observer && !observer->willLaunch(*this, &error)) {
    log.undo();
    runningElsewhere_ = true;
    RunState& state = runState();
    if (error != state.runningElsewhereLogged)
      logMessage(logFields(LogEvent::kJobAlreadyRunning), "Job %s not started: %s",
                 displayName(name_).c_str(), error.c_str());
    state.runningElsewhereLogged = error;
    return nullptr;
  }
  auto launchFails = [&](std::string why) {
    if (observer) observer->launchFailed(*this, why);
    log.undo();
    return refuse(std::move(why));
  };
  if (logMissing && !log.create(&error)) return launchFails(error);
  if (!task->setStandardOutput(log.fd()) || !task->setStandardError(log.fd()))
    return launchFails("cannot hand its log file over");
  if (!log.makeBlocking(&error)) return launchFails(error);

  Task* started = task.get();
  RunState& state = runState();
  state.taskEndObservation.observe(started,
                                   [this](const Notification& note) { jobDidEnd(note); });
  if (!task->launch(&error)) {
    state.taskEndObservation.cancel();
    return launchFails(error);
  }
  isRunning_ = true;
  // A retry of a run that started past the deadline is past it too.
  runPastDeadline_ =
      limits().deadline() && ((pendingRetry() && pendingRetry()->pastDeadline) || isPastDeadline());
  setLastRunStartDate(std::nullopt);
  state.lastRefusal.reset();
  state.refusalIsNew = false;
  state.jobTask = task;
  state.jobTaskStdOut = log.release();
  if (observer) observer->launched(*this);
  return task;
}

void ComOrvaneScheduledJob::jobDidEnd(const Notification& notification) {
  if (!runState_ || !runState_->jobTask || notification.object != runState_->jobTask.get())
    return;
  RunState& state = *runState_;
  int status = state.jobTask->terminationStatus();
  state.taskEndObservation.cancel();
  state.jobTask.reset();
  state.jobTaskStdOut.reset();
  isRunning_ = false;
  runPastDeadline_ = false;
  if (status != 0 && !fileExists(logFilePath())) setLastRunStartDate(CalendarDate());
  setLastRunEndDate(logFileDate());
}

}  // namespace tolvern
