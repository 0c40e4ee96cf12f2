#include "tool/commands.h"

#include <unistd.h>

#include "admin/install_tool.h"
#include "admin/pane_link.h"
#include "admin/status_report.h"
#include "daemon/tolvern_daemon.h"
#include "platform/log.h"
#include "platform/process_context.h"
#include "tool/exec_job_script.h"
#include "tool/job_commands.h"

namespace tolvern {
namespace {

// Becomes the daemon when started by the service manager: as root, with
// parent process 1. Anyone can run the set-user-ID tool as a child of
// process 1 (a process whose parent ended is given to process 1), so the
// real user at start must be root too.
bool runDaemonIfLaunched() {
  if (getppid() != 1) return false;
  if (uid_t user = processContext().realUserIdAtStart; user != 0) {
    logMessage(LogFields{.event = LogEvent::kDaemonNotStarted},
               "Not starting the daemon for user %u: only the service manager starts it",
               static_cast<unsigned>(user));
    return false;
  }
  ComOrvaneTolvernDaemon daemon;
  return daemon.runDaemon();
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
    case ToolCommand::StopOneJob:
      return stopOneJob();
    case ToolCommand::RunAllDueJobs:
      return runAllDueJobs();
    case ToolCommand::PrintStatusReport:
      return printStatusReport();
    case ToolCommand::SetServiceState:
      if (const uint8_t* state = std::get_if<uint8_t>(&argument))
        return ComOrvaneTolvernDaemon::setTolvernState(*state != 0);
      return false;
    case ToolCommand::SendJobsToPane:
      return sendJobsToPane();
    case ToolCommand::SaveConfigFromPane:
      return saveConfigFromPane();
    case ToolCommand::RepairTool:
      return repairTool();
  }
  return false;
}

}  // namespace tolvern
