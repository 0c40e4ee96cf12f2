#include "tool/commands.h"

#include <unistd.h>

#include "admin/install_tool.h"
#include "tool/exec_job_script.h"
#include "tool/job_commands.h"

namespace tolvern {
namespace {

// Becomes the daemon when started by the service manager (parent process 1).
bool runDaemonIfLaunched() {
  if (getppid() != 1) return false;
  return true;  // the daemon is not built yet
}

}  // namespace

bool runToolCommand(ToolCommand command, const CommandArgument& argument) {
  switch (command) {
    case ToolCommand::RunDaemonIfLaunched:
      return runDaemonIfLaunched();
    case ToolCommand::ExecJobScript:
      return execJobScript(std::get<std::string>(argument));
    case ToolCommand::InstallTool:
      return installTool();
    case ToolCommand::RunOneJob:
      return runOneJob();
    case ToolCommand::RunAllDueJobs:
      return runAllDueJobs();
    case ToolCommand::PrintStatusReport:
    case ToolCommand::SetServiceState:
    case ToolCommand::SendJobsToPane:
    case ToolCommand::SaveConfigFromPane:
    case ToolCommand::RepairTool:
      return true;  // built by later work
  }
  return false;
}

}  // namespace tolvern
