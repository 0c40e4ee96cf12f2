// Reading TolvernTool's command line into a dispatch plan.
//
// The options are read in order with getopt, up to the first word that is
// not an option; each one changes the plan as the option table of the tool
// says: which command runs, its argument, the privilege level that applies
// when the process cannot become root, and whether the caller's
// authorization is needed. The last command-selecting option decides the
// command; checks on the finished plan come after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tolvern {

enum class ToolCommand {
  RunDaemonIfLaunched,  // no option
  PrintStatusReport,    // -c
  SetServiceState,      // -d N
  SendJobsToPane,       // -r
  SaveConfigFromPane,   // -w
  RunOneJob,            // -x
  StopOneJob,           // -k
  RunAllDueJobs,        // -X
  InstallTool,          // -S
  RepairTool,           // -R
  ExecJobScript,        // -j id
};

/// What the process does when it is still not root after trying to become it.
enum class PrivilegeLevel {
  SkipUnlessRoot = 0,  // -w, -x, -k: skipped (status 0), or status 3 with -s
  RootOnly = 1,        // -d, -X, -S, unknown option: status 4
  AnyUser = 2,         // the command runs as the invoking user
};

/// The one value handed to the command: none, the -d state, or the -j id.
using CommandArgument = std::variant<std::monostate, uint8_t, std::string>;

struct DispatchPlan {
  ToolCommand command = ToolCommand::RunDaemonIfLaunched;
  CommandArgument argument;
  PrivilegeLevel level = PrivilegeLevel::AnyUser;
  bool authorizationNeeded = false;
  bool usePrivilegedReference = false;  // -s
  int commandCount = 0;
  std::optional<std::string> connectionName;  // -N
};

/// Reads the options of argv (getopt, which prints its own diagnostic for an
/// unknown option or a missing argument). Logs "Checking job dates only" as
/// soon as -c is read.
DispatchPlan parseToolOptions(int argc, char** argv);

/// The status the checks after parsing end the process with before any
/// authorization is asked for (too many commands, -s with a command that
/// cannot take it), or absent when the plan may go on.
std::optional<int> earlyExitStatus(const DispatchPlan& plan);

}  // namespace tolvern
