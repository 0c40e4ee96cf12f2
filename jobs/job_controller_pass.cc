// The due-job pass of ComOrvaneJobController and the supervision of the
// jobs it starts.
//
// A pass collects the due jobs once, grouped by schedule type in the order of
// jobTypePriorityList, and starts them one after another: while a job runs
// the pass spins the thread's run loop in slices of 10 seconds, and between
// slices suspends the job's whole process tree when the job may not run now
// (on battery, or the user is not idle) and continues it when it may again.
// The end of a job's task is delivered by the run loop: the job records its
// end date first (it observed the task before the controller did), then
// aJobDidEnd records "%@ completed", appends the job's new dates and the
// history entries of the run to the store's journal (one append a job; the
// store itself is written once a pass) and ends the slice at once, so a
// pass of short jobs runs them back to back. Nothing else wakes a slice: no
// timer polls for the end.
#include <signal.h>
#include <string.h>

#include <algorithm>

#include "platform/process_queries.h"
#include "jobs/job_controller.h"
#include "jobs/job_notice.h"
#include "jobs/job_start_status.h"
#include "jobs/run_end_fields.h"
#include "jobs/run_metrics.h"
#include "jobs/run_recorder.h"
#include "platform/clock.h"
#include "platform/distributed_notification_center.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvern {
namespace {

// How long a pass waits for its running job before it looks again at
// whether the job may go on running.
constexpr double kPassSliceSeconds = 10.0;

// How long stopping a job's tree waits, at most, for each process to show
// as stopped; one still running then is stopped again at the next check.
constexpr double kStopSettleSeconds = 5.0;
// How long a job asked to end (by a person, at its time limit) may take
// before its tree is killed; less than -k waits for it.
constexpr double kStopKillSeconds = 20.0;

std::string jobNameText(const ComOrvaneScheduledJob& job) {
  return job.jobName() ? *job.jobName() : std::string("(null)");
}

// "<name> is past its deadline of 7 days", and for a job that never ran
// (due since ever), "...: it has never run".
std::string pastDeadlineMessage(const ComOrvaneScheduledJob& job, bool neverRan) {
  const int64_t days = job.limits().deadline().value_or(0);
  return jobNameText(job) + " is past its deadline of " + std::to_string(days) +
         (days == 1 ? " day" : " days") + (neverRan ? ": it has never run" : "");
}

// "retry 2 of 3".
std::string retryOfText(int64_t retry, int64_t retries) {
  return "retry " + std::to_string(retry) + " of " + std::to_string(std::max(retry, retries));
}

bool runFailed(RunOutcome result) {
  return result == RunOutcome::Failed || result == RunOutcome::Killed ||
         result == RunOutcome::NotStarted;
}

// "<name> was stopped at its time limit of 60 seconds".
std::string timeLimitMessage(const ComOrvaneScheduledJob& job) {
  const int64_t seconds = job.limits().timeLimitSeconds().value_or(0);
  return jobNameText(job) + " was stopped at its time limit of " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

}  // namespace

bool ComOrvaneJobController::runJobsThatAreDue() {
  // What an earlier write could not store (a full disk, a read-only
  // folder) is tried again at each pass, so the runs recorded since reach
  // the file as soon as it can be written, not only at the runner's stop.
  if (preferences_.hasPendingChanges()) preferences_.synchronize();
  if (runMetrics_) runMetrics_->lookForTheFolderAgain();
  shouldRunJobs_ = true;
  std::vector<ComOrvaneScheduledJob*> dueJobs = collectDueJobs();
  // A list changed during the pass is taken between two jobs; the rest of
  // the pass then runs what is due in the new list and not handled yet.
  std::vector<std::string> handledIDs;
  bool handled = false;
  for (size_t next = 0; shouldRunJobs_; ++next) {
    if (takeReloadRequest()) {
      dueJobs = collectDueJobs();
      std::erase_if(dueJobs, [&](ComOrvaneScheduledJob* job) {
        return std::find(handledIDs.begin(), handledIDs.end(), job->jobID()) != handledIDs.end();
      });
      next = 0;
    }
    if (next >= dueJobs.size()) break;
    ComOrvaneScheduledJob* job = dueJobs[next];
    handledIDs.push_back(job->jobID());
    if (!runJob(job, false)) continue;
    while (jobsCurrentlyRunning()) {
      // A slice ends early only when a run reaches its time limit.
      waitForRunningJobs(secondsUntilNextCheck(kPassSliceSeconds));
      doRunningMaintenance();
    }
    // What a start that failed recorded reaches the store as a run's does.
    if (!journalRunRecord(nullptr)) saveHistory();
    defaultDistributedCenter().postNotificationName(kTolvernPrefsUpdatedNotification);
    handled = true;
  }
  shouldRunJobs_ = false;
  // The store is written once a pass, taking in the runs' records.
  if (handled) {
    expireOldHistoryInfo();
    saveRunRecords();
  }
  return handled;
}

std::vector<ComOrvaneScheduledJob*> ComOrvaneJobController::collectDueJobs() const {
  std::vector<ComOrvaneScheduledJob*> due;
  std::vector<ComOrvaneScheduledJob*> jobs = jobEnumerator();
  for (const std::string& typeName : jobTypePriorityList_) {
    for (ComOrvaneScheduledJob* job : jobs) {
      const ComOrvaneScheduler* schedule = job->scheduler();
      if (!schedule) continue;
      std::optional<std::string> type = schedule->type();
      if (type && *type == typeName && job->isDue()) due.push_back(job);
    }
  }
  return due;
}

bool ComOrvaneJobController::runJob(ComOrvaneScheduledJob* job, bool scheduleOverride) {
  bool wasDue = job && job->isDue();
  if (!job) return false;
  const bool neverRan = isReferenceInstant(job->lastRunStartDate());
  endedTasks_.clear();
  keepTheListStored();
  std::shared_ptr<Task> task = job->run(scheduleOverride, runRecorder_.get());
  if (!task) {
    // run() has logged why. A job that another process runs is left for
    // later: not handled, nothing recorded.
    if (job->foundRunningElsewhere()) return false;
    if (std::optional<std::string> why = job->takeNewRefusal())
      recordHistoryEntry(jobNameText(*job) + " could not start: " + *why);
    return !scheduleOverride && wasDue;
  }
  // Its process takes a while to start: let the store close the files its
  // last writes replaced meanwhile.
  preferences_.releaseReplacedFiles();

  if (!currentRunningJobs_) currentRunningJobs_.emplace();
  RunningJobEntry entry{job, task, false, std::make_unique<TaskEndObservation>()};
  entry.startedAt = runningSeconds();
  entry.scheduled = !scheduleOverride;
  entry.pastDeadline = job->runsPastDeadline();
  if (entry.scheduled && job->pendingRetry()) {
    entry.retry = job->pendingRetry()->retriesDone + 1;
    job->setPendingRetry(std::nullopt);
  }
  const int64_t retry = entry.retry;
  entry.endObservation->observe(task.get(),
                                [this](const Notification& note) { aJobDidEnd(note); });
  currentRunningJobs_->push_back(std::move(entry));
  startedJobIDs_.push_back(job->jobID());

  std::string name = jobNameText(*job);
  if (retry > 0)
    addHistoryEntry(
        "Trying job " + name + " again (" + retryOfText(retry, job->limits().retries()) + ")",
        job->logFields());
  // A scheduled run past its deadline did not wait for idle: the history
  // says so (a person's run now never waits).
  if (!scheduleOverride && job->runsPastDeadline()) {
    addHistoryEntry(pastDeadlineMessage(*job, neverRan),
                    job->logFields(LogEvent::kJobPastDeadline));
    // The people at the machine hear of it once, at the first try (notify/).
    if (retry == 0) tellOfPastDeadline(*job, neverRan);
  }
  addHistoryEntry("Starting job " + name, job->logFields(LogEvent::kJobStarted));
  logMessage(job->logFields(LogEvent::kNone, LogPriority::kInfo), "Running job %s", name.c_str());
  if (runObserver_) runObserver_(*job, true);
  return true;
}

void ComOrvaneJobController::tellOfPastDeadline(const ComOrvaneScheduledJob& job, bool neverRan) {
  const RunStart* run = runRecorder_ ? runRecorder_->runInProgress(job.jobID()) : nullptr;
  const Dictionary notice = pastDeadlineNotice(job.jobID(), job.jobName().value_or(""),
                                               job.limits().deadline().value_or(0),
                                               run ? run->runID : 0, neverRan);
  defaultDistributedCenter().postNotificationName(kJobNoticeNotification, &notice);
}

bool ComOrvaneJobController::runJobID(std::string_view id) {
  return runJob(jobID(id), true);
}

void ComOrvaneJobController::aJobDidEnd(const Notification& notification) {
  if (!currentRunningJobs_) return;
  auto entry = std::find_if(
      currentRunningJobs_->begin(), currentRunningJobs_->end(),
      [&](const RunningJobEntry& e) { return e.task.get() == notification.object; });
  if (entry == currentRunningJobs_->end()) return;

  ComOrvaneScheduledJob* job = entry->scheduledJob;
  std::shared_ptr<Task> task = entry->task;
  const RunRecord run = endedRun(*job, *task);
  const RunEndFields endFields(run.start, *run.end);
  addHistoryEntry(jobNameText(*job) + " completed", endFields.logFields(*job));
  if (entry->timedOut) {
    // Logged when it was stopped.
    recordHistoryEntry(timeLimitMessage(*job));
  } else if (entry->stopAsked) {
    addHistoryEntry(jobNameText(*job) + " was stopped", job->logFields(LogEvent::kJobStopped));
  } else {
    recordHowTheTaskEnded(*job, *task);
  }
  // A run asked to end (by someone, its time limit, the runner's own stop)
  // did not fail, and ends the retries as a success does.
  const bool failed = !entry->stopping && runFailed(run.end->result);
  if (entry->scheduled && failed) {
    scheduleRetry(*job, *entry);
  } else if (!failed) {
    job->setPendingRetry(std::nullopt);
  }
  // The task is delivering this very notification: keep it alive until the
  // delivery is over. The observation may go now (removal inside a delivery
  // is safe).
  endedTasks_.push_back(entry->task);
  currentRunningJobs_->erase(entry);
  // The job's new dates and the history entries of its run reach the store
  // in one append to its journal (else in one write of the store): on the
  // disk before the next run's end is recorded, every reader sees them now.
  if (!journalRunRecord(job)) {
    queueJobSave();
    queueHistorySave();
    preferences_.synchronize();
  }
  // Only now does the run count as ended: a runner killed before this is
  // found to have left it interrupted.
  if (runRecorder_) {
    runRecorder_->ended(*job, *task);
    updateRunMetrics();
  }
  if (runObserver_) runObserver_(*job, false);
  // The people at the machine hear of a run that went wrong (notify/).
  if (runEndCallsForNotice(run.end->result)) {
    const Dictionary notice = runWentWrongNotice(job->jobID(), job->jobName().value_or(""), run);
    defaultDistributedCenter().postNotificationName(kJobNoticeNotification, &notice);
  }

  // The last end ends every waiting slice: at once when it is delivered in
  // the slice's own run, else as soon as the deeper run it came in returns.
  if (jobsCurrentlyRunning()) return;
  RunLoop& loop = currentRunLoop();
  for (int depth : sliceRunDepths_) loop.stopRunAtDepth(depth);
}

RunRecord ComOrvaneJobController::endedRun(const ComOrvaneScheduledJob& job, const Task& task) {
  if (runRecorder_)
    if (std::optional<RunRecord> run = runRecorder_->closeRun(job, task)) return *std::move(run);
  // Not in the run journal: the job's own start date tells the duration.
  RunRecord run;
  run.end = runEndOf(task, false);
  run.end->endDate = systemClock().now();
  const CalendarDate started = job.lastRunStartDate();
  run.start.startDate = isReferenceInstant(started) ? run.end->endDate
                                                    : started.timeIntervalSinceReferenceDate();
  return run;
}

void ComOrvaneJobController::updateRunMetrics() {
  auto jobs = [this] {
    std::vector<MetricsJob> list;
    for (const ComOrvaneScheduledJob* job : jobEnumerator())
      list.push_back({job->jobID(), job->jobName().value_or(""), job->enabled()});
    return list;
  };
  if (!runMetrics_) runMetrics_ = std::make_unique<RunMetricsWriter>();
  runMetrics_->update(preferences_.copyValue(kMetricsFileKey), jobs, runRecorder_->journal());
}

void ComOrvaneJobController::recordHowTheTaskEnded(const ComOrvaneScheduledJob& job,
                                                   const Task& task) {
  const int status = task.terminationStatus();
  const std::string name = jobNameText(job);
  if (task.terminationReason() == Task::TerminationReason::UncaughtSignal) {
    const char* abbreviation = sigabbrev_np(status);
    addHistoryEntry(name + " was killed by signal " +
                        (abbreviation ? std::string("SIG") + abbreviation : std::to_string(status)),
                    job.logFields(LogEvent::kJobKilled));
  } else if (std::optional<std::string> why = jobNotStartedReason(status)) {
    addHistoryEntry(name + " could not start: " + *why, job.logFields(LogEvent::kJobNotStarted));
  } else if (status != 0) {
    addHistoryEntry(name + " failed with exit status " + std::to_string(status),
                    job.logFields(LogEvent::kJobFailed));
  }
}

bool ComOrvaneJobController::jobsCurrentlyRunning() const {
  return currentRunningJobs_ && !currentRunningJobs_->empty();
}

bool ComOrvaneJobController::waitForRunningJobs(double seconds) {
  if (!jobsCurrentlyRunning()) return false;
  // No timer of its own: the slice wakes at its end or when the last job's
  // end stops it.
  RunLoop& loop = currentRunLoop();
  sliceRunDepths_.push_back(loop.runDepth() + 1);
  loop.runFor(seconds);
  sliceRunDepths_.pop_back();
  return jobsCurrentlyRunning();
}

double ComOrvaneJobController::activeSeconds(const RunningJobEntry& entry, double now) {
  double paused = entry.pausedSeconds;
  if (entry.pausedSince) paused += std::max(0.0, now - *entry.pausedSince);
  return now - entry.startedAt - paused;
}

void ComOrvaneJobController::scheduleRetry(ComOrvaneScheduledJob& job,
                                           const RunningJobEntry& entry) {
  const int64_t retries = job.limits().retries();
  if (retries == 0) return;
  const std::string name = jobNameText(job);
  if (entry.retry >= retries) {
    addHistoryEntry(name + " failed on its last try (" + retryOfText(entry.retry, retries) +
                        "); it runs again when it is next due",
                    job.logFields());
    return;
  }
  const int64_t delay = job.limits().retryDelaySeconds();
  job.setPendingRetry(ComOrvaneScheduledJob::PendingRetry{
      entry.retry, systemClock().now() + static_cast<double>(delay), entry.pastDeadline});
  addHistoryEntry(name + " is tried again in " + std::to_string(delay) +
                      (delay == 1 ? " second (" : " seconds (") +
                      retryOfText(entry.retry + 1, retries) + ")",
                  job.logFields(LogEvent::kJobRetryScheduled));
}

std::optional<double> ComOrvaneJobController::nextRetryDate() const {
  std::optional<double> next;
  for (const ComOrvaneScheduledJob* job : jobEnumerator()) {
    if (!job->pendingRetry() || !job->enabled()) continue;
    if (!next || job->pendingRetry()->at < *next) next = job->pendingRetry()->at;
  }
  return next;
}

void ComOrvaneJobController::dropRetriesDueBy(double instant) {
  for (ComOrvaneScheduledJob* job : jobEnumerator())
    if (job->pendingRetry() && job->pendingRetry()->at <= instant) job->setPendingRetry(std::nullopt);
}

void ComOrvaneJobController::enforceTimeLimits() {
  if (!currentRunningJobs_) return;
  const double now = runningSeconds();
  for (RunningJobEntry& entry : *currentRunningJobs_) {
    if (entry.stopping) continue;
    const std::optional<int64_t> limit = entry.scheduledJob->limits().timeLimitSeconds();
    if (!limit || activeSeconds(entry, now) < static_cast<double>(*limit)) continue;
    const std::string name = jobNameText(*entry.scheduledJob);
    logMessage(entry.scheduledJob->logFields(LogEvent::kJobTimedOut),
               "Stopping job %s: it has run for its time limit of %lld seconds", name.c_str(),
               static_cast<long long>(*limit));
    entry.timedOut = true;
    stopEntry(entry);
  }
}

double ComOrvaneJobController::secondsUntilNextCheck(double most) const {
  if (!currentRunningJobs_) return most;
  const double now = runningSeconds();
  double wait = most;
  for (const RunningJobEntry& entry : *currentRunningJobs_) {
    if (entry.stopping && !entry.killedAfterStop)
      wait = std::min(wait, std::max(0.0, entry.stoppingSince + kStopKillSeconds - now));
    if (entry.stopping || entry.pausedSince) continue;
    const std::optional<int64_t> limit = entry.scheduledJob->limits().timeLimitSeconds();
    if (!limit) continue;
    wait = std::min(wait, std::max(0.0, static_cast<double>(*limit) - activeSeconds(entry, now)));
  }
  return wait;
}

void ComOrvaneJobController::killStopsThatDidNotEnd() {
  const double now = runningSeconds();
  for (RunningJobEntry& entry : *currentRunningJobs_) {
    if (!entry.stopping || entry.killedAfterStop || now - entry.stoppingSince < kStopKillSeconds)
      continue;
    const std::string name = jobNameText(*entry.scheduledJob);
    logMessage(entry.scheduledJob->logFields(),
               "Killing job %s: it did not end within %.0f seconds of being asked to", name.c_str(),
               kStopKillSeconds);
    entry.killedAfterStop = true;
    // Held still first, as for the stop, so that nothing forks past the kill.
    suspendProcessTree(*entry.task, kStopSettleSeconds);
    signalDescendants(*entry.task, SIGKILL);
    entry.task->sendSignal(SIGKILL);
  }
}

void ComOrvaneJobController::doRunningMaintenance() {
  if (!currentRunningJobs_) return;
  enforceTimeLimits();
  killStopsThatDidNotEnd();
  for (RunningJobEntry& entry : *currentRunningJobs_) {
    // One that ends is let end: held stopped, it would not.
    if (entry.stopping) continue;
    HoldBack why = entry.scheduledJob->holdBack();
    bool permitted = why == HoldBack::None;
    if (permitted && entry.taskSuspended) {
      setTask(entry, false);
    } else if (!permitted && (!entry.taskSuspended || entry.stopUnsure)) {
      setTask(entry, true, why);
    } else if (!permitted && runRecorder_) {
      // Held back still, maybe for another reason now.
      runRecorder_->setPaused(entry.scheduledJob->jobID(), true, why);
    }
  }
}

void ComOrvaneJobController::setTask(RunningJobEntry& entry, bool suspended, HoldBack why) {
  bool whole = true;
  if (suspended) {
    suspendProcessTree(*entry.task, kStopSettleSeconds, &whole);
  } else {
    resumeProcessTree(*entry.task);
  }
  entry.taskSuspended = suspended;
  entry.stopUnsure = !whole;
  notePause(entry, suspended);
  if (runRecorder_) runRecorder_->setPaused(entry.scheduledJob->jobID(), suspended, why);
}

void ComOrvaneJobController::stopEntry(RunningJobEntry& entry) {
  const std::string& id = entry.scheduledJob->jobID();
  if (runRecorder_) runRecorder_->stopRequested(id);
  if (!entry.stopping) entry.stoppingSince = runningSeconds();
  entry.stopping = true;
  // The tree is held still while each of its processes is asked to end,
  // then continued: a process that ran on meanwhile could go past the end
  // of a child it waited for (a script's next line) before its own request
  // reached it. Stopped processes act on the request once continued; they
  // are continued by the lists taken before, since once the task ends its
  // orphans are no longer found below it.
  std::vector<pid_t> held =
      suspendProcessTree(*entry.task, kStopSettleSeconds).value_or(std::vector<pid_t>{});
  std::vector<pid_t> descendants =
      signalDescendants(*entry.task, SIGTERM).value_or(std::vector<pid_t>{});
  entry.task->terminate();
  entry.task->resume();
  for (pid_t pid : held) kill(pid, SIGCONT);
  for (pid_t pid : descendants) kill(pid, SIGCONT);
  if (!entry.taskSuspended) return;
  entry.taskSuspended = false;
  notePause(entry, false);
  if (runRecorder_) runRecorder_->setPaused(id, false);
}

void ComOrvaneJobController::notePause(RunningJobEntry& entry, bool paused) {
  const double now = runningSeconds();
  if (paused && !entry.pausedSince) entry.pausedSince = now;
  if (!paused && entry.pausedSince) {
    entry.pausedSeconds += std::max(0.0, now - *entry.pausedSince);
    entry.pausedSince.reset();
  }
}

void ComOrvaneJobController::stopRunningJobs() {
  if (!currentRunningJobs_) return;
  for (RunningJobEntry& entry : *currentRunningJobs_) stopEntry(entry);
}

bool ComOrvaneJobController::stopRunningJob(std::string_view jobID,
                                            std::optional<uid_t> requester) {
  if (!currentRunningJobs_) return false;
  for (RunningJobEntry& entry : *currentRunningJobs_) {
    if (entry.scheduledJob->jobID() != jobID || entry.stopping) continue;
    const std::string name = jobNameText(*entry.scheduledJob);
    if (requester)
      logMessage(entry.scheduledJob->logFields(), "Stopping job %s, as user %u asked",
                 name.c_str(), static_cast<unsigned>(*requester));
    else
      logMessage(entry.scheduledJob->logFields(), "Stopping job %s, as asked", name.c_str());
    entry.stopAsked = true;
    stopEntry(entry);
    return true;
  }
  return false;
}

void ComOrvaneJobController::goToLinger() { shouldRunJobs_ = false; }

}  // namespace tolvern
