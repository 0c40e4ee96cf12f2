// The -j command: the last step of every job start. Finds the job in the
// stored job list and replaces the process by the job's program, with every
// signal unblocked and at its default action.
#pragma once

#include <string>

namespace tolvern {

/// Does not return when the program starts. When the job is not stored or
/// its program cannot be started, logs why (into the job's log, its
/// standard error) and ends the process with the statuses of
/// jobs/job_start_status.h, which the tool that started it records. False
/// for a caller whose real user id at start was not root.
bool execJobScript(const std::string& jobId);

/// When the job runner asked for it (kJobFreshLogVariable), empties the
/// job's log, this process's standard output, and takes the request out of
/// the environment. Runs before anything of the job's process is logged.
void startFreshJobLog();

}  // namespace tolvern
