// The run history as a person reads it: one row per run, with the job, its
// start and end, how it ended and the time it spent paused, newest first.
//
// The rows come from the run journal (jobs/run_journal.h), which records
// every start and every end; a run without an end is running while its
// runner publishes it (jobs/run_state.h), else it was interrupted. The
// stored history messages ("Starting job X", "X completed", "X failed with
// exit status N", ...) stay as they are; they give the runs the journal
// does not have (those from before it existed, and those its bound let go),
// and a job that could not start at all, which the journal never saw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "jobs/run_journal.h"
#include "platform/calendar_date.h"

namespace tolvern::frontend {

/// How a run ended, as people are told.
enum class RunResult { Succeeded, Failed, Killed, CouldNotStart, Interrupted, Stopped, Running };

/// "succeeded", "failed", "killed", "could not start", "interrupted",
/// "stopped", "running".
const char* runResultName(RunResult result);

/// Whether the run went wrong: failed, killed, could not start,
/// interrupted (a stop someone asked for did not go wrong).
bool runWentWrong(RunResult result);

struct RunRow {
  /// The run's id in the run journal; 0 for a run the messages alone tell of.
  uint64_t runID = 0;
  std::string jobName;
  std::string jobID;  ///< "" when the messages alone tell of the run and no job has its name
  CalendarDate start;
  std::optional<CalendarDate> end;  ///< none while it runs, or when nobody knows
  RunResult result = RunResult::Succeeded;
  std::optional<int> exitStatus;
  std::optional<int> signal;
  double pausedSeconds = 0;
  /// Told by the history's messages alone (no record of the journal).
  bool fromMessages = false;
  /// Why it could not start, as the history's message says.
  std::string notStartedReason;
};

/// "failed (exit status 3)", "killed (SIGTERM)", "could not start: <why>"
/// ... the result in words.
std::string runResultText(const RunRow& row);

/// The seconds from the start to the end (or to `now` while it runs); none
/// when the end is not known.
std::optional<double> runSeconds(const RunRow& row, const CalendarDate& now);

/// The rows, newest start first, of the journal's `runs` (`running`: the
/// ids of the runs whose runners publish them now), together with the runs
/// that only `messages` (oldest first, as stored) tell of. `jobIDs` names
/// the stored jobs' ids by their names, for rows from the messages.
std::vector<RunRow> runHistory(const std::vector<RunRecord>& runs, const std::set<uint64_t>& running,
                               const std::vector<HistoryEntry>& messages,
                               const std::map<std::string, std::string>& jobIDs);

/// The newest of `rows` (newest first, as runHistory() gives them) for each
/// job id: what came of each job's last try. Rows of no known job are left
/// out.
std::map<std::string, RunRow> lastRunOfEachJob(const std::vector<RunRow>& rows);

/// What the machine holds now: the journal as anyone may read it, the
/// published runs, the stored history and job list.
std::vector<RunRow> readRunHistory();

}  // namespace tolvern::frontend
