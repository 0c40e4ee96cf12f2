// Which jobs run now, seen from outside the process that runs them.
//
// Whoever starts a job (the daemon, -X, -x) is a TolvernTool process, and
// the job's process is its child: first "TolvernTool -j <id>", then the
// job's program with its arguments (after an interpreter, for a script
// started through its "#!" line). Command lines in /proc are readable by
// every user, so a front-end finds the running jobs by their command line
// among the children of TolvernTool processes. A job stopped by its pass
// (on battery, or while the user is not idle) shows as paused.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/value.h"

namespace tolvern::settings {

enum class JobActivity { Idle, Running, Paused };

/// The activity of every job of `jobs` (job dictionaries) that runs, by its
/// id; jobs not listed are idle. `procRoot` is "/proc" or a fixture laid
/// out like it.
std::map<std::string, JobActivity> runningJobs(const Array& jobs,
                                               const std::string& procRoot = "/proc");

/// The command line in /proc/PID/cmdline text (NUL-separated words).
std::vector<std::string> splitCommandLine(const std::string& text);

}  // namespace tolvern::settings
