/*
 * Follows each run of a job from just before its launch to its stored end, writing journal records
 * and keeping a published file up to date. `willLaunch()` appends the start and creates the entry
 * in `inProgress_` that the later calls look up by job id; `ended()` or `launchFailed()` appends
 * the end and removes it. Calls for a job without an entry change no run, so a start that was not
 * recorded gets no end either. Ends that cannot be written wait in `pendingEnds_` and go out ahead
 * of the next record.
 */
#include "jobs/run_recorder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "jobs/job_start_status.h"
#include "platform/background_closer.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/process_table.h"
#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvern {
namespace {

uint64_t newRunID() {
  static uint64_t counter = 0;
  uint64_t value = 0;
  // With `GRND_NONBLOCK` the call fails instead of waiting when the system's random source is not
  // ready yet. A failed or short read falls back to a value mixed from the process id and the
  // time.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(time(nullptr)) << 16);
  value ^= ++counter;  // distinct within a process whatever the randomness
  // Zero is replaced by 1, so no run gets the id 0.
  return value ? value : 1;
}

std::string nameOf(const ComOrvaneScheduledJob& job) {
  return job.jobName() ? *job.jobName() : std::string("(null)");
}

}  // namespace

RunEnd runEndOf(const Task& task, bool stopRequested) {
  RunEnd end;
  // The status is a signal number or an exit status depending on the termination reason, so only
  // the matching field is set and the other keeps its default.
  const int status = task.terminationStatus();
  if (task.terminationReason() == Task::TerminationReason::UncaughtSignal) {
    end.signal = status;
    end.result = RunOutcome::Killed;
  } else {
    end.exitStatus = status;
    // Tested before the plain zero check, because statuses such as 127 mean that the program never
    // ran and would otherwise count as an ordinary failure.
    if (jobNotStartedReason(status)) {
      end.result = RunOutcome::NotStarted;
    } else {
      end.result = status == 0 ? RunOutcome::Succeeded : RunOutcome::Failed;
    }
  }
  // A requested stop replaces success, failure and killed alike, but the status or signal stays: a
  // stopped run that exits with 0 is recorded as stopped with exit status 0.
  if (stopRequested && end.result != RunOutcome::NotStarted) end.result = RunOutcome::Stopped;
  return end;
}

RunRecorder::RunRecorder(RunJournal journal, RunPublishing publishing)
    : journal_(std::move(journal)), publishing_(std::move(publishing)), pid_(getpid()) {
  if (publishing_.directory.empty()) publishing_.directory = publishedRunsDirectory();
  std::string error;
  writer_ = journal_.openWriter(&error);
  // Without a writer `active()` is false: `willLaunch()` then lets each job start unrecorded, and
  // `inProgress_` stays empty.
  if (!writer_) {
    logMessage("Not recording runs in %s: %s", journal_.path().c_str(), error.c_str());
    return;
  }
  // Process ids are reused, so the start time is kept beside the id to tell this process from a
  // later one. It stays 0 when the record cannot be read.
  if (std::optional<ProcessRecord> self = readProcessRecord("/proc", pid_))
    pidStartTime_ = self->startTime;
}

void RunRecorder::report(const std::string& failure) {
  // Only the latest message is remembered, so the same failure repeated in a row gives one line
  // and a different one gives a new line.
  if (failure == lastReported_) return;
  lastReported_ = failure;
  logMessage("Cannot record a run: %s", failure.c_str());
}

RunRecorder::~RunRecorder() {
  // The process may end right after, and the worker's flushes with it.
  if (unflushed_) fdatasync(unflushed_.get());
}

std::optional<off_t> RunRecorder::append(const std::string& record) {
  UniqueFd fd;
  off_t size = 0;
  std::string error;
  if (!writer_.append(record, &fd, &size, &error)) {
    report(error);
    return std::nullopt;
  }
  // One flush of the file takes every record appended before it along.
  unflushed_ = std::move(fd);
  return size;
}

void RunRecorder::flushInBackground() {
  if (!unflushed_) return;
  // At once after a quiet while; in a run of quick starts, at most once
  // every kFlushSpacingSeconds, each flush taking along all written before.
  const auto now = std::chrono::steady_clock::now();
  // Example with a spacing of 0.25 s: a call at 0 is due at once and moves `nextFlush_` to 0.25; a
  // call at 0.1 is then due at 0.25, is handed over with a delay of 0.15, and moves `nextFlush_`
  // to 0.5.
  const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kFlushSpacingSeconds));
  const auto due = std::max(now, nextFlush_);
  nextFlush_ = due + spacing;
  // The background closer closes the descriptor it gets, so it is given a duplicate and
  // `unflushed_` stays open for the destructor. The duplicate is close-on-exec, which keeps it out
  // of launched programs.
  syncAndCloseInBackground(UniqueFd(fcntl(unflushed_.get(), F_DUPFD_CLOEXEC, 0)),
                           std::chrono::duration<double>(due - now).count());
}

bool RunRecorder::appendPendingEnds() {
  if (pendingEnds_.empty()) return true;
  if (!append(pendingEnds_)) return false;
  // Cleared only after a successful write, so a failure keeps the waiting ends in their order.
  pendingEnds_.clear();
  return true;
}

bool RunRecorder::willLaunch(const ComOrvaneScheduledJob& job, std::string* why) {
  if (!active()) return true;
  // The result can be ignored: ends that still fail stay pending, and the start is attempted
  // regardless.
  appendPendingEnds();
  InProgress run;
  run.start.runID = newRunID();
  run.start.runnerID = writer_.runnerID();
  run.start.runnerPid = pid_;
  run.start.runnerStartTime = pidStartTime_;
  run.start.startDate = systemClock().now();
  run.start.previousStartDate = job.lastRunStartDate().timeIntervalSinceReferenceDate();
  run.start.jobID = job.jobID();
  run.start.jobName = nameOf(job);
  // Written now, flushed once the launch is under way.
  UniqueFd fd;
  off_t size = 0;
  RunStart running;
  std::string error;
  // The only outcome that stops the launch is `RunningElsewhere`, which fills `running` with the
  // other run for the message. After `Failed` the job starts without an entry in the map.
  switch (writer_.appendStart(run.start, &fd, &size, &running, &error)) {
    case RunWriter::StartRecord::RunningElsewhere:
      *why = "it is already running (started " + CalendarDate(running.startDate).description() +
             ", in process " + std::to_string(running.runnerPid) + ")";
      return false;
    case RunWriter::StartRecord::Failed:
      // Never held back for the journal's sake.
      report(error);
      return true;
    case RunWriter::StartRecord::Appended: {
      // One flush of the file takes every record appended before it along.
      unflushed_ = std::move(fd);
      run.published.runID = run.start.runID;
      run.published.jobID = run.start.jobID;
      run.published.jobName = run.start.jobName;
      run.published.runner = publishing_.runner;
      run.published.runnerPid = pid_;
      run.published.startDate = run.start.startDate;
      // The entry is published only once it is in the map, because its `file` must live as long as
      // the run. `run` is moved from here, so the published fields are copied before this line.
      InProgress& recorded = inProgress_[job.jobID()] = std::move(run);
      publish(recorded);
      return true;
    }
  }
  return true;
}

void RunRecorder::launched(const ComOrvaneScheduledJob&) { flushInBackground(); }

void RunRecorder::launchFailed(const ComOrvaneScheduledJob& job, const std::string&) {
  auto found = inProgress_.find(job.jobID());
  if (found != inProgress_.end()) {
    // The start is already in the journal, so it needs an end, or the job would look as if it were
    // still running for as long as this recorder lives.
    RunEnd end;
    end.result = RunOutcome::NotStarted;
    appendEnd(closedEnd(found->second, end));
    unpublish(found->second);
    inProgress_.erase(found);
  }
  flushInBackground();
}

// Repeating the current state changes nothing. Paused at 5 s, paused again at 35 s and continued
// at 45 s counts 40 s, from the first call.
void RunRecorder::countPause(InProgress& run, bool paused) {
  const double now = systemClock().now();
  if (paused && !run.pausedSince) {
    run.pausedSince = now;
  } else if (!paused && run.pausedSince) {
    // The clock is the system's and may be set back during a pause; the pause then counts as 0
    // rather than reducing the total.
    run.pausedSeconds += std::max(0.0, now - *run.pausedSince);
    run.pausedSince.reset();
  }
}

void RunRecorder::setPaused(const std::string& jobID, bool paused, HoldBack why) {
  auto found = inProgress_.find(jobID);
  if (found == inProgress_.end()) return;
  InProgress& run = found->second;
  countPause(run, paused);
  PublishedRun shown = run.published;
  shown.paused = paused;
  // `pausedSeconds` holds finished pauses only. One still going on shows through `pausedSince`,
  // which is 0 when the run is not paused.
  shown.pausedSince = run.pausedSince.value_or(0);
  shown.pausedSeconds = run.pausedSeconds;
  // While paused, a reason other than these two leaves the one published before in place.
  shown.pausedBecause = !paused                          ? ""
                        : why == HoldBack::OnBattery     ? kPausedOnBattery
                        : why == HoldBack::UserActive    ? kPausedUserActive
                                                         : run.published.pausedBecause;
  // An unchanged state is neither written nor announced, so callers may repeat the call at each
  // check.
  if (shown == run.published) return;
  run.published = std::move(shown);
  publish(run);
}

void RunRecorder::stopRequested(const std::string& jobID) {
  auto found = inProgress_.find(jobID);
  if (found == inProgress_.end() || found->second.stopRequested) return;
  found->second.stopRequested = true;
  found->second.published.stopRequested = true;
  publish(found->second);
}

void RunRecorder::publish(InProgress& run) {
  std::string error;
  // A failed publication is reported, but the change is still announced and the run goes on.
  if (!run.file.publish(publishing_.directory, run.published, &error)) report(error);
  if (publishing_.announce) publishing_.announce();
}

void RunRecorder::unpublish(InProgress& run) {
  run.file.remove();
  if (publishing_.announce) publishing_.announce();
}

std::optional<RunRecord> RunRecorder::closeRun(const ComOrvaneScheduledJob& job,
                                               const Task& task) {
  auto found = inProgress_.find(job.jobID());
  if (found == inProgress_.end()) return std::nullopt;
  InProgress& run = found->second;
  // Fixed at the first call, so further calls return the same end date and result. The entry stays
  // in the map until `ended()` removes it.
  if (!run.closed) run.closed = closedEnd(run, runEndOf(task, run.stopRequested));
  return RunRecord{run.start, run.closed};
}

void RunRecorder::ended(const ComOrvaneScheduledJob& job, const Task& task) {
  auto found = inProgress_.find(job.jobID());
  if (found == inProgress_.end()) return;
  InProgress& run = found->second;
  appendEnd(run.closed ? *run.closed : closedEnd(run, runEndOf(task, run.stopRequested)));
  unpublish(run);
  inProgress_.erase(found);
}

RunEnd RunRecorder::closedEnd(InProgress& run, RunEnd end) {
  // A pause still open is counted up to now and closed first, so that the total copied below
  // includes it. Paused at 5 s and ended at 65 s gives 60 s.
  countPause(run, false);
  end.runID = run.start.runID;
  end.endDate = systemClock().now();
  end.pausedSeconds = run.pausedSeconds;
  return end;
}

void RunRecorder::appendEnd(const RunEnd& end) {
  std::optional<off_t> size;
  // Older ends must go first. If they cannot be written, this one is not tried but joins the queue
  // behind them, which keeps the records in order.
  if (appendPendingEnds()) size = append(formatRunRecord(end));
  if (!size) pendingEnds_ += formatRunRecord(end);
  // Rewritten after an end, never in front of a start.
  std::string error;
  if (size && static_cast<size_t>(*size) > RunJournal::kCompactAboveBytes &&
      !journal_.compactIfLarge(&error))
    report(error);
}

bool RunRecorder::watchStopRequests(
    std::function<void(const std::string& jobID, uid_t requester)> stop) {
  std::string error;
  bool watching = stopRequests_.start(
      currentRunLoop(),
      [this, stop = std::move(stop)](uint64_t runID, uid_t requester) {
        // Entries are keyed by job id while requests name a run id, hence the search. A request
        // for a run that is no longer in progress matches nothing and is dropped.
        for (const auto& [jobID, run] : inProgress_) {
          if (run.start.runID != runID) continue;
          // A copy: the stop may end the run and take it from the map.
          const std::string id = jobID;
          stop(id, requester);
          return;
        }
      },
      &error);
  if (!watching) logMessage("Stop requests will not reach this process: %s", error.c_str());
  return watching;
}

// The pointer leads into the map entry, so it must not be used after the run's end has removed it.
const RunStart* RunRecorder::runInProgress(const std::string& jobID) const {
  auto found = inProgress_.find(jobID);
  return found == inProgress_.end() ? nullptr : &found->second.start;
}

}  // namespace tolvern
