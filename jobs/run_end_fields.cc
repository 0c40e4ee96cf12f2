/*
 * Turns a run's start and end into the journal fields of its end line. The constructor formats the
 * values into the object's strings and points the entries of extra_ at them; logFields then lays a
 * span over the filled part, which is why the object cannot be copied.
 */
#include "jobs/run_end_fields.h"

#include <stdio.h>

#include <algorithm>

#include "jobs/scheduled_job.h"

namespace tolvern {
namespace {

std::string seconds(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", std::max(0.0, value));
  return text;
}

std::string hex16(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

RunEndFields::RunEndFields(const RunStart& start, const RunEnd& end)
    : succeeded_(end.result == RunOutcome::Succeeded),
      duration_(seconds(end.endDate - start.startDate)),
      paused_(seconds(end.pausedSeconds)) {
  if (start.runID != 0) {
    run_ = hex16(start.runID);
    extra_[count_++] = {"TOLVERN_RUN", run_};
  }
  extra_[count_++] = {"TOLVERN_RESULT", runOutcomeName(end.result)};
  // A signal wins over an exit status, so at most one of the two is added. With run, result,
  // duration and pause that makes five, the size of extra_; a further field needs a larger array.
  if (end.signal != 0) {
    status_ = std::to_string(end.signal);
    extra_[count_++] = {"TOLVERN_SIGNAL", status_};
  } else if (end.exitStatus >= 0) {
    status_ = std::to_string(end.exitStatus);
    extra_[count_++] = {"TOLVERN_EXIT_STATUS", status_};
  }
  extra_[count_++] = {"TOLVERN_DURATION_SEC", duration_};
  extra_[count_++] = {"TOLVERN_PAUSED_SEC", paused_};
}

LogFields RunEndFields::logFields(const ComOrvaneScheduledJob& job) const {
  LogFields fields =
      job.logFields(succeeded_ ? LogEvent::kJobCompleted : LogEvent::kJobCompletedBadly);
  fields.extra = std::span<const LogField>(extra_.data(), count_);
  return fields;
}

}  // namespace tolvern
