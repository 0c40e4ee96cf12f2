// The job dialog's fields as plain values, and how they become a change of
// the job (frontend/job_edit.h) or a reason shown at one field.
//
// The dialog checks in two steps, so that every refusal lands at the field
// it is about: first what only the form can tell (a day list or argument
// line that does not parse, a configuration value without a key), then the
// job as a whole through the library, whose refusals begin with the field's
// name ("program: ..."): what it cannot store, and what the tool would not
// start (no log file, one whose folder others may write to, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/job_edit.h"
#include "platform/value.h"

namespace tolvern::settings {

enum class JobField {
  Name,
  Schedule,  // the kind and, for Interval, its days
  Weekdays,
  MonthDays,
  Program,
  Arguments,
  LogFile,
  IdleSeconds,
  Deadline,
  TimeLimit,
  Retries,
  ConfigValues,
};

/// One configuration value ("JobVarValues" entry): its key, its label
/// ("description") and its value ("varString").
struct ConfigValueRow {
  std::string key;
  std::string label;
  std::string text;
  /// The entry as stored, so keys the dialog does not show stay, and a
  /// value that is not text stays as it was unless `text` was edited.
  std::optional<Value> stored;
  bool textEdited = false;
};

struct JobForm {
  std::string name;
  /// "Interval", "Weekly", "Monthly" or "Wake".
  std::string scheduleType = "Interval";
  int64_t intervalDays = 1;
  /// The weekdays ticked; stored ones outside 0 .. 6 stay in until unticked.
  std::vector<int64_t> weekdays;
  /// Days of the month as typed: "1, 15" or "1 15".
  std::string monthDays;
  std::string program;
  /// The arguments as one line (frontend/settings/argument_text.h).
  std::string arguments;
  std::string logFile;
  bool waitForIdle = true;
  int64_t idleSeconds = 300;
  bool runOnBattery = false;
  /// "wakeToRun" as stored; none when the job has no such key (and so it
  /// gets one only when the person ticks it).
  std::optional<bool> wakeToRun;
  bool enabled = true;
  /// The limits of jobs/job_limits.h as stored; none where the job has none
  /// (the retry delay: where it takes the default).
  std::optional<int64_t> deadlineDays;
  std::optional<int64_t> timeLimitSeconds;
  std::optional<int64_t> retryCount;
  std::optional<int64_t> retryDelaySeconds;
  std::vector<ConfigValueRow> configValues;
};

struct FieldError {
  JobField field;
  std::string reason;  // a sentence for a person
};

/// The form of a stored job.
JobForm formFromJob(const Dictionary& job);

/// The change the form asks for, configuration values aside; what the form
/// alone can refuse goes to *errors (the change is then not to be applied).
frontend::JobChanges changesFromForm(const JobForm& form, std::vector<FieldError>* errors);

/// The job's configuration values ("JobVarValues") as the form has them, in
/// its order; none when it has none. Refusals go to *errors.
std::optional<Dictionary> configValuesFromForm(const JobForm& form,
                                               std::vector<FieldError>* errors);

/// Applies the form to the job at `index` of *jobs, or adds a job made from
/// `base` when `index` is none, checked as a whole by the library (a name
/// another job has, and what the tool would not start, are refused too).
/// The refusals, each at its field; *jobs changes only when there are none.
/// Then *warnings (when given) gets what may keep the job from starting
/// until it is mended (a program not there yet), each at its field.
std::vector<FieldError> applyForm(Array* jobs, std::optional<size_t> index, const Dictionary& base,
                                  const JobForm& form, std::vector<FieldError>* warnings = nullptr);

/// The field and reason of a refusal by the library ("schedule days: 9 is
/// outside ..."); schedule refusals go to the editor of `scheduleType`.
FieldError fieldErrorOf(const std::string& libraryError, const std::string& scheduleType);

/// The text of a configuration value as the dialog shows it, and whether
/// it is plain text (only that can be edited).
std::string configValueText(const Value* varString, bool* plainText);

}  // namespace tolvern::settings
