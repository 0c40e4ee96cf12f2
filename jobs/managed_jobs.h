// Jobs dropped in by configuration management: every file in
// /etc/tolvern/jobs.d/ (under the system root) whose name does not start
// with "." holds one job (a dictionary in the job's dictionary form,
// jobs/scheduled_job.h) or several (an array of them), as an XML or binary
// property list. They join the job list after the stored jobs, in the order
// of the files' names, and are read-only: the front-ends show them as
// managed and refuse to change them, and -w never stores them.
//
// Trust: the folder is reached without following any link and must be
// root's alone; so must each file (a regular file with one link, writable
// by nobody else, at most kLargestManagedFile bytes). A file that is
// refused for that, that does not parse, that holds something else than a
// job or jobs, or whose job has no string "id", no "name", no absolute
// "pathToScript", text a property list cannot carry, or the id of a job
// already in the list (stored, built in, or of a file before it) gives one
// log line naming the file and why, and none of its jobs is taken; nothing
// else changes.
//
// A managed job's form is the file's, without run dates (a file's own
// "lastRunStartDate" and "lastRunEndDate" are ignored) and with
// kManagedByKey: the file's path as the machine names it
// ("/etc/tolvern/jobs.d/backup.plist"). Its run dates live in the store
// under kManagedJobStateKey, a dictionary from the job's id to
// {"lastRunStartDate": date, "lastRunEndDate": date}, which the runners
// write and the job list's readers apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace tolvern {

inline constexpr char kManagedJobsFolder[] = "/etc/tolvern/jobs.d";
inline constexpr char kManagedJobStateKey[] = "Managed job state";
inline constexpr char kManagedByKey[] = "managedBy";
inline constexpr size_t kLargestManagedFile = 1 << 20;

/// The managed jobs as the folder holds them now.
struct ManagedJobs {
  /// The forms of the jobs taken, in order (see the top of this file).
  std::vector<Dictionary> jobs;
  /// What the folder looked like when read (managedJobsFingerprint()).
  std::string fingerprint;
  /// The job of `id`; null when none is managed.
  const Dictionary* job(std::string_view id) const;
};

/// Reads the folder as described at the top of this file; `takenIds` are
/// the ids of the jobs the list holds already. A missing folder holds no
/// jobs and says nothing; a refused folder, one log line; without
/// `logRefusals` nothing is said of either.
ManagedJobs readManagedJobs(const std::vector<std::string>& takenIds, bool logRefusals = true);

/// What the folder looks like now (its entries' names, inodes, sizes and
/// times): another text than a ManagedJobs' fingerprint once a file was
/// added, removed, replaced or changed since.
std::string managedJobsFingerprint();

/// True when `job` is a dictionary marked as managed (kManagedByKey).
bool isManagedJob(const Value& job);

/// `job` (a managed job's form) with the run dates stored for it in
/// `states` (the store's value under kManagedJobStateKey, if any).
Dictionary withRunState(Dictionary job, const Value* states);

/// The run state of a managed job's form, as stored under its id.
Dictionary runStateOf(const Dictionary& job);

/// For -w: takes the managed jobs out of a front-end's list `now` and its
/// list as read `read` (when given), so that neither is stored. Refused
/// (the reason returned, naming the job and its file) when the front-end
/// changed one: added a job with a managed id or marked as managed, removed
/// one it read, or changed any key of one but its run dates; without
/// `read`, a managed job that differs from its current form counts as
/// changed. A marked job that is no longer managed (its file went away
/// meanwhile) is dropped.
std::optional<std::string> takeOutManagedJobs(Array* now, Array* read, const ManagedJobs& current);

}  // namespace tolvern
