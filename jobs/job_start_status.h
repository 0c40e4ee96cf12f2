// How a job's process ("TolvernTool -j <id>") tells the tool that started it
// that the job's program never ran: by exit statuses of its own, as the
// programs that run another do (env, nohup, the shell). The job's program,
// once it runs, ends with its own status; one that itself ends with one of
// these is reported the same way.
#pragma once

#include <optional>
#include <string>

namespace tolvern {

/// The stored job, or its program, was not found.
inline constexpr int kJobNotFoundStatus = 127;
/// The job was found but its program could not be started (the store could
/// not be read, a stored string holds a NUL, the exec failed).
inline constexpr int kJobNotStartedStatus = 126;

/// Why the job's program did not run, for an exit status of a job's
/// process; absent for any other status.
inline std::optional<std::string> jobNotStartedReason(int exitStatus) {
  if (exitStatus == kJobNotFoundStatus) return std::string("the job or its program was not found");
  if (exitStatus == kJobNotStartedStatus) return std::string("its program could not be started");
  return std::nullopt;
}

}  // namespace tolvern
