/*
 * Settles the runs that dead runners left open in the journal, then connects a recorder to the
 * controller for the runs to come. recoverInterruptedRuns() holds the journal's exclusive lock
 * from the read to the last write, so the list it read stays current. It changes jobs and history
 * in memory, saves both, and only then appends the ends, because an end in the journal is what
 * keeps a later start from recovering that run again. startRecordingRuns() recovers only once its
 * own recorder is active, and hands that recorder over last.
 */
#include "jobs/run_recovery.h"

#include <memory>

#include "jobs/job_controller.h"
#include "jobs/run_recorder.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"
#include "platform/distributed_notification_center.h"
#include "platform/log.h"

namespace tolvern {
namespace {

// Gives the job back its start date from before the interrupted run, and
// its log file's date as the end, so the log's change during the run is no
// longer taken for a run (whatever moved the dates to it meanwhile).
void giveBackStart(ComOrvaneScheduledJob& job, const RunStart& start) {
  job.setLastRunStartDate(CalendarDate(start.previousStartDate));
  job.setLastRunEndDate(job.logFileDate());
}

RunEnd interruptedEnd(const RunStart& start) {
  RunEnd end;
  end.runID = start.runID;
  end.endDate = systemClock().now();
  end.result = RunOutcome::Interrupted;
  return end;
}

}  // namespace

std::string interruptedRunMessage(const RunStart& start) {
  return start.jobName + " was interrupted (started " +
         CalendarDate(start.startDate).description() + ")";
}

std::optional<std::vector<RunStart>> recoverInterruptedRuns(ComOrvaneJobController& controller,
                                                            const RunJournal& journal) {
  std::string error;
  std::optional<RunJournal::Exclusive> exclusive = journal.lockExclusively(&error);
  std::optional<std::vector<RunRecord>> runs;
  // A failed lock and a failed read both leave `runs` absent, so the check below covers the two
  // with one message.
  if (exclusive) runs = exclusive->read(&error);
  if (!runs) {
    logMessage("Cannot look for interrupted runs: %s", error.c_str());
    return std::nullopt;
  }

  std::vector<RunStart> interrupted;
  std::vector<RunEnd> ends;
  for (RunRecord& run : *runs) {
    if (run.end || exclusive->runnerIsAlive(run.start.runnerID)) continue;
    interrupted.push_back(run.start);
    // A job that has left the list has no dates to restore, but its run still gets a history entry
    // and an end.
    if (ComOrvaneScheduledJob* job = controller.jobID(run.start.jobID))
      giveBackStart(*job, run.start);
    controller.addHistoryEntry(interruptedRunMessage(run.start),
                               {.event = LogEvent::kJobInterrupted,
                                .jobId = run.start.jobID,
                                .jobName = run.start.jobName});
    // Set in `runs` as well, so the list handed to compactedRuns() below already has this end.
    run.end = interruptedEnd(run.start);
    ends.push_back(*run.end);
  }
  if (!interrupted.empty()) {
    bool stored = controller.saveJobsToPrefs();
    // saveHistory() stands before the && so that it runs even when saving the jobs failed.
    stored = controller.saveHistory() && stored;
    if (!stored) {
      logMessage("Leaving %zu interrupted runs for the next start: the store did not take them",
                 interrupted.size());
      return std::nullopt;
    }
    std::string records;
    for (const RunEnd& end : ends) records += formatRunRecord(end);
    if (!exclusive->append(records, &error)) {
      logMessage("Cannot record the interrupted runs: %s", error.c_str());
      return std::nullopt;
    }
  }
  // The ends are recorded by now, so a failed compaction is only logged and the runs are still
  // returned.
  if (static_cast<size_t>(exclusive->size()) > RunJournal::kCompactAboveBytes &&
      !exclusive->replace(compactedRuns(*runs, RunJournal::kKeptFinishedRuns), &error))
    logMessage("Cannot compact the journal of runs: %s", error.c_str());
  return interrupted;
}

void startRecordingRuns(ComOrvaneJobController& controller, const char* runner,
                        const RunJournal& journal) {
  RunPublishing publishing;
  publishing.runner = runner;
  publishing.announce = [] {
    defaultDistributedCenter().postNotificationName(kRunStateChangedNotification);
  };
  auto recorder = std::make_shared<RunRecorder>(journal, std::move(publishing));
  if (!recorder->active()) return;
  // The result is not needed: runs that could not be recovered do not keep this runner from
  // recording its own.
  recoverInterruptedRuns(controller, journal);
  removeStalePublishedRuns();
  // The recorder lives as long as the controller, which holds it.
  recorder->watchStopRequests([&controller](const std::string& jobID, uid_t requester) {
    controller.stopRunningJob(jobID, requester);
  });
  controller.setRunRecorder(std::move(recorder));
}

}  // namespace tolvern
