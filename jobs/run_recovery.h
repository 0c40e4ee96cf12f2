// What every runner (the daemon, -X, -x) does at its start with the run
// journal (jobs/run_journal.h): a run that started and never ended, because
// its runner was killed, ran out of memory or lost its power, is recorded
// as interrupted, and its job is due again; then the runner's own runs are
// recorded.
//
// The rule, under the journal's exclusive lock (so two runners starting at
// once never both recover one run): every start without an end whose
// runner no longer holds its liveness byte was interrupted. For each, the
// history gets "<job name> was interrupted (started <start date>)", dated
// when it is found; the job, when it is still in the list, gets back the
// start date it had before that run and the date of its log file as it is
// now as its end, so the log's change during the run no longer counts as a
// run (jobs/scheduled_job.h) and the schedule finds the job due again. The
// job list (only the jobs changed, by id, in the list as re-read) and the
// history are saved first, then the "interrupted" ends are appended, in
// one write, and flushed. A runner killed between the two leaves the runs
// to the next one, which gives the same dates back and records the entries
// once more: the one way an entry can be doubled, never lost. (So can a
// run whose end was stored by a runner killed before it appended the end:
// its job then runs once more.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/run_journal.h"

namespace tolvern {

class ComOrvaneJobController;

/// The history entry of an interrupted run.
std::string interruptedRunMessage(const RunStart& start);

/// Recovers the interrupted runs of `journal` into `controller` (whose list
/// is loaded) as described above, compacting the journal when it is large.
/// Returns the runs recorded as interrupted; absent, with one log line, when
/// the journal could not be locked or read, or the store did not take what
/// was recorded (the runs are then left for the next runner).
std::optional<std::vector<RunStart>> recoverInterruptedRuns(ComOrvaneJobController& controller,
                                                            const RunJournal& journal);

/// A runner's start: takes a runner lock on `journal`, recovers the
/// interrupted runs, removes what runners that ended first left of their
/// published runs, then records and publishes every run `controller`
/// starts as run by `runner` (kRunnerDaemon, kRunnerRunAll, kRunnerRunOne),
/// announcing each change with kRunStateChangedNotification, and carries
/// out the stop requests for them (jobs/stop_requests.h) through the
/// controller's stopRunningJob().
void startRecordingRuns(ComOrvaneJobController& controller, const char* runner,
                        const RunJournal& journal = RunJournal(RunJournal::defaultPath()));

}  // namespace tolvern
