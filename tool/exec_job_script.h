// The -j command: the last step of every job start. Finds the job in the
// stored job list and replaces the process by the job's program, with every
// signal unblocked and at its default action.
#pragma once

#include <string>

namespace tolvern {

/// Does not return when the program starts. True when the job is not stored
/// or its program cannot be started; false for a caller whose real user id
/// at start was not root.
bool execJobScript(const std::string& jobId);

}  // namespace tolvern
