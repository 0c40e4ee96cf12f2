// The built-in default job list: the maintenance jobs a fresh installation
// runs, each tagged with the release that introduced it, so that a stored
// list can be brought up to date by merging in only the jobs newer than the
// release it was last merged with.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/value.h"

namespace tolvern {

/// The tool's release number. Default jobs introduced after it are never
/// merged, and the merged list is marked with it.
inline constexpr int64_t kToolReleaseNumber = 211;

/// Key under which each default job dictionary carries its release.
inline constexpr const char kDefaultJobReleaseKey[] = "key release";

/// The default job dictionaries in list order, in the job dictionary form
/// plus the integer key kDefaultJobReleaseKey. None has an "id" or dates.
/// Fixed paths in them resolve under the system root.
Array builtInDefaultJobs();

/// A stored job whose program and arguments are exactly those the Unix
/// maintenance jobs had before ("/bin/run-parts" "--report" and one of the
/// folders /etc/cron.daily, cron.weekly, cron.monthly): the same job with
/// the program and arguments the built-in job has now, everything else as
/// stored. Absent for every other job, so a job a person changed stays theirs.
std::optional<Dictionary> upgradedBuiltInJob(const Dictionary& job);

}  // namespace tolvern
