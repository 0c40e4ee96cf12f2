// Finding and changing jobs in a front-end's job list (job dictionaries, the
// stored form; see jobs/scheduled_job.h for the keys).
//
// A change names only the fields it sets; everything else in the dictionary,
// keys this front-end does not know included, stays as it was. A changed job
// is checked as a whole before it replaces the old one, and a refused change
// leaves the list untouched, so nothing half-edited is ever stored. Every
// refusal names the field and what it accepts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace tolvern::frontend {

/// The schedule kinds, as stored under "Schedule Type".
inline constexpr const char* kScheduleTypes[] = {"Interval", "Weekly", "Monthly", "Wake"};

struct JobChanges {
  std::optional<std::string> name;
  /// "Interval", "Weekly", "Monthly" or "Wake" (any letter case).
  std::optional<std::string> scheduleType;
  /// Interval: {days}; Weekly: weekdays 0 (Sunday) .. 6; Monthly: days 1 .. 31;
  /// Wake: none.
  std::optional<std::vector<int64_t>> scheduleInfo;
  /// An absolute path.
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> arguments;
  /// An absolute path; the empty text removes the log file.
  std::optional<std::string> logFile;
  std::optional<bool> waitForIdle;
  /// Seconds, 0 .. 2147483647.
  std::optional<int64_t> idleTime;
  std::optional<bool> runOnBattery;
  /// "wakeToRun": whether the daemon wakes the machine (on mains power) for
  /// the job's due day.
  std::optional<bool> wakeToRun;
  std::optional<bool> enabled;
  /// "JobVarInfo": the name of the job's configuration file; "" removes it.
  std::optional<std::string> configFile;
  /// Configuration values ("JobVarValues") to set (a value) or remove (none),
  /// in order, after clearing them all when `clearConfigValues`. A value set
  /// becomes the "varString" of the variable's entry; a new entry is labelled
  /// ("description") with the variable's key.
  std::vector<std::pair<std::string, std::optional<Value>>> configValues;
  bool clearConfigValues = false;
  /// The limits of jobs/job_limits.h, each set (a value) or removed (none):
  /// "deadlineDays" 1 .. 3650 days, "timeLimit" 1 .. 31622400 seconds,
  /// "retryCount" 1 .. 100, "retryDelay" 0 .. 86400 seconds.
  std::optional<std::optional<int64_t>> deadlineDays;
  std::optional<std::optional<int64_t>> timeLimit;
  std::optional<std::optional<int64_t>> retryCount;
  std::optional<std::optional<int64_t>> retryDelay;
};

/// What a job's limit accepts, for the front-ends' fields and options.
struct JobLimitField {
  const char* key;    ///< the stored key ("deadlineDays")
  const char* field;  ///< its name in refusals ("deadline")
  int64_t lowest, highest;
  const char* unit;   ///< "days", "seconds", "" (a count)
};
/// The four limits, in the order of their keys above.
const std::vector<JobLimitField>& jobLimitFields();
/// The field of `key`; null for any other key.
const JobLimitField* jobLimitField(std::string_view key);

/// The position of the job whose id is `nameOrId`, else of the one whose name
/// it is, else of the only one whose id or name it is in another letter case
/// ("hello" for "Hello"). None, with *error, when no job matches, when the
/// name is shared by several (their ids then tell them apart), or when
/// several match only in another letter case (the error names each).
std::optional<size_t> findJob(const Array& jobs, std::string_view nameOrId, std::string* error);

/// A new job's dictionary as the job record makes one: "New Job", an
/// every-day Interval schedule, enabled, waiting for 300 idle seconds, not
/// on battery, a fresh id, never run.
Dictionary newJobDictionary();

/// Applies `changes` to `job` and checks the result; on a refusal (false,
/// *error set) `job` is unchanged.
bool applyJobChanges(Dictionary* job, const JobChanges& changes, std::string* error);

/// `job` with `changes` applied and not checked; none, with *error, only
/// for a change that cannot be applied at all (an unknown schedule kind).
std::optional<Dictionary> withJobChanges(const Dictionary& job, const JobChanges& changes,
                                         std::string* error);

/// Checks a whole job: a name, an absolute program path, a schedule of a
/// known kind with acceptable data, an absolute log file path when one is
/// named, an idle time in range. False with *error naming the field (the
/// first of jobRefusals).
bool validateJob(const Dictionary& job, std::string* error);

/// Every reason validateJob refuses `job`, one per field in the order of
/// the fields, each beginning with the field's name ("program: ..."); none
/// when the job is acceptable. A form shows them all at once.
std::vector<std::string> jobRefusals(const Dictionary& job);

/// What the tool's start would make of a job's program and log file.
struct StartCheck {
  /// What it would refuse, each beginning with the field's name ("log file:
  /// the tool would not start the job: it has no log file").
  std::vector<std::string> refusals;
  /// What may be mended before the run: a program not there yet
  /// ("program: its program /x cannot be found: ...; the job cannot start
  /// until it is there").
  std::vector<std::string> warnings;
};

/// The checks the tool's start makes of `job` (jobs/job_start_check.h), on
/// the file system as it is now, for runs as `runner` (root: the installed
/// tool's): its program, arguments and log file (its folder and the file
/// itself included). Only fields that differ from `before` (the job as it
/// was; null for a new job: all of them) are told of, so a job stored so
/// before can still be edited otherwise.
StartCheck checkJobStart(const Dictionary& job, const Dictionary* before, uid_t runner = 0);

/// Everything wrong with `job` as the job at `index` of `jobs` (none: a job
/// to be added): a name another job has (unless the job had it before),
/// jobRefusals, and then checkJobStart against the job as it is in `jobs`,
/// each field told once.
struct JobCheck {
  std::vector<std::string> refusals;
  std::vector<std::string> warnings;
};
JobCheck checkJobIn(const Array& jobs, const Dictionary& job, std::optional<size_t> index);

/// checkJobIn's refusals.
std::vector<std::string> jobRefusalsIn(const Array& jobs, const Dictionary& job,
                                       std::optional<size_t> index);

/// Appends `job`, checked by checkJobIn. False with *error (the first
/// refusal), `jobs` unchanged; else *warnings (when given) gets what may
/// keep it from starting until mended.
bool addJob(Array* jobs, Dictionary job, std::string* error,
            std::vector<std::string>* warnings = nullptr);

/// Why the job `job` cannot be changed or removed here: it is managed by a
/// file of configuration management (jobs/managed_jobs.h), named in the
/// reason. None for every other job.
std::optional<std::string> whyNotChangeable(const Value& job);

/// Applies `changes` to the job at `index`, checked by checkJobIn. False
/// with *error, `jobs` unchanged; so for a managed job (whyNotChangeable).
/// Else *warnings as for addJob.
bool editJob(Array* jobs, size_t index, const JobChanges& changes, std::string* error,
             std::vector<std::string>* warnings = nullptr);

/// Removes the job at `index`.
void removeJob(Array* jobs, size_t index);

/// Parses a schedule kind given in any letter case ("weekly" -> "Weekly").
std::optional<std::string> scheduleTypeNamed(std::string_view text);

/// Parses a weekday: 0 .. 6, or an English name or its first three letters.
std::optional<int64_t> weekdayNamed(std::string_view text);

}  // namespace tolvern::frontend
