// The job a runner hands to the tool's own "-j": the program and arguments
// it decided to start, on a descriptor the child inherits, so that "-j"
// need not read the store (whose size and history would otherwise set the
// cost of every job's start).
//
// The runner writes the job into a sealed memory file (memfd: no name on any
// file system, and sealed, so neither side can change it once written) and
// names its descriptor in kHandedJobVariable. "-j" takes it only from a
// caller whose real user was root (the tool is set-user-ID: an ordinary
// user never hands "-j" anything; the variable is read with secure_getenv
// as well), only from such a sealed memory file, and only for the job id it
// was asked to run; anything else, and a "-j" started by hand, reads the
// store as always.
//
// Form: "tolvern-job 1", the job's id, its program, then each argument,
// each followed by a NUL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tolvern {

/// Names the inherited descriptor of the handed job (a decimal number).
inline constexpr char kHandedJobVariable[] = "TOLVERN_JOB_FD";

/// What a runner hands over: enough to exec the job's program.
struct HandedJob {
  std::string jobID;
  std::string program;
  std::vector<std::string> arguments;  ///< after the program's own name
};

/// A sealed memory file holding `job`, close-on-exec (the launch keeps it
/// for the child); empty, with *error, when none could be made. None of
/// the texts may hold a NUL.
UniqueFd handJobOver(const HandedJob& job, std::string* error);

/// What "-j" of `jobID` was handed, when a runner handed it a job as above:
/// read, checked and closed, and the variable taken out of the
/// environment. Absent when nothing was handed, or what was handed is not
/// to be taken (*ignored then says why; empty when nothing was handed).
std::optional<HandedJob> takeHandedJob(const std::string& jobID, bool callerIsRoot,
                                       std::string* ignored);

}  // namespace tolvern
