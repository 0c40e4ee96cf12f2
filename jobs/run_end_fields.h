// The journal fields of a run's end line ("%@ completed"), so that a fleet's
// log shipping counts runs and alerts on failures without reading the
// texts: the line's MESSAGE_ID is that of kJobCompleted for a run that
// succeeded and of kJobCompletedBadly for any other end, and it carries
//   TOLVERN_RUN           the run's id in the run journal (16 hex digits;
//                         absent when the journal did not record the run)
//   TOLVERN_RESULT        succeeded, failed, killed, not-started or stopped
//   TOLVERN_EXIT_STATUS   the program's exit status, when it exited
//   TOLVERN_SIGNAL        the number of the signal that ended it, if one did
//   TOLVERN_DURATION_SEC  seconds from its start to its end, time paused
//                         included (three decimals)
//   TOLVERN_PAUSED_SEC    seconds of that it spent paused
// beside TOLVERN_JOB and TOLVERN_JOB_NAME.
#pragma once

#include <array>
#include <string>

#include "jobs/run_journal.h"
#include "platform/log.h"

namespace tolvern {

class ComOrvaneScheduledJob;

class RunEndFields {
 public:
  /// The fields of the run that `start` began and `end` ended.
  RunEndFields(const RunStart& start, const RunEnd& end);
  RunEndFields(const RunEndFields&) = delete;
  RunEndFields& operator=(const RunEndFields&) = delete;

  /// The end line's fields for `job`; they point into this object and
  /// `job`, so both must outlive them.
  LogFields logFields(const ComOrvaneScheduledJob& job) const;

 private:
  bool succeeded_;
  std::string run_, status_, duration_, paused_;
  std::array<LogField, 5> extra_;
  size_t count_ = 0;
};

}  // namespace tolvern
