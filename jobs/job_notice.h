// Notices for the people at the machine: what a runner tells the desktop
// agent (notify/) when something about a job deserves a person's eye. A
// notice is the distributed notification kJobNoticeNotification, posted by
// the runner (root: the daemon, -X, -x), with the user information
//   "kind"        what happened (kNoticeRunWentWrong, ...)
//   "jobID", "jobName"
//   "runID"       the run's id in the run journal, 16 hex digits (absent
//                 when the journal did not record the run)
//   "result"      the run journal's word for how it ended
//   "exitStatus"  the program's exit status, when it exited
//   "signal"      the number of the signal that ended it, when one did
//   "deadlineDays" the job's deadline, for a notice that it runs past it
//   "neverRan"    true when that job had never run before (due since ever)
// Kinds are open: a reader shows the kinds it knows and passes over the
// others, so a kind can be added without a new reader (noticeText() is where
// each kind gets its words).
#pragma once

#include <optional>
#include <string>

#include "jobs/run_journal.h"
#include "platform/value.h"

namespace tolvern {

inline constexpr char kJobNoticeNotification[] = "ORVN Job notice";

/// A run ended otherwise than well and not because someone stopped it: it
/// failed, was killed, or its program could not start.
inline constexpr char kNoticeRunWentWrong[] = "run went wrong";

/// A job has been due for longer than its deadline and starts now without
/// waiting for the computer to be idle.
inline constexpr char kNoticePastDeadline[] = "past its deadline";

/// Whether a run that ended with `result` calls for a notice.
bool runEndCallsForNotice(RunOutcome result);

/// The notice of `run` (its end set) of the job `jobID` named `jobName`.
Dictionary runWentWrongNotice(const std::string& jobID, const std::string& jobName,
                              const RunRecord& run);

/// The notice that the job `jobID` named `jobName` starts past its deadline
/// of `days` days, as the run `runID` of the run journal (0: none);
/// `neverRan` when it had never run before.
Dictionary pastDeadlineNotice(const std::string& jobID, const std::string& jobName, int64_t days,
                              uint64_t runID, bool neverRan = false);

/// What a notice says to a person.
struct NoticeText {
  std::string summary;  ///< "Backup failed"
  std::string body;     ///< "Its program ended with exit status 3. ..."
  std::string jobID;
  /// The run to show when the person asks for it; absent when none is known.
  std::optional<std::string> runID;
};

/// The words of `notice`; none for a kind this reader does not know, or a
/// notice without its kind or job.
std::optional<NoticeText> noticeText(const Dictionary& notice);

}  // namespace tolvern
