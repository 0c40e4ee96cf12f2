#include "tool/dispatcher.h"

#include <sys/resource.h>
#include <unistd.h>

#include "platform/process_context.h"
#include "tool/authorization_step.h"
#include "tool/commands.h"
#include "tool/exec_job_script.h"
#include "tool/options.h"

namespace tolvern {
namespace {

// What a process that could not become root does, by the plan's level:
// an exit status, or absent to run the command as the invoking user.
// A skipped command counts as success.
struct NonRootOutcome {
  bool run;
  int status;
};

NonRootOutcome outcomeWithoutRoot(const DispatchPlan& plan) {
  switch (plan.level) {
    case PrivilegeLevel::SkipUnlessRoot:
      return plan.usePrivilegedReference ? NonRootOutcome{false, 3} : NonRootOutcome{false, 0};
    case PrivilegeLevel::RootOnly:
      return {false, 4};
    case PrivilegeLevel::AnyUser:
      return {true, 0};
  }
  return {false, 1};
}

void becomeRoot() {
  // Results deliberately unchecked: a tool that is not set-user-ID root
  // stays the invoking user and the privilege level decides.
  int ignored = setuid(0);
  ignored = setgid(0);
  (void)ignored;
}

}  // namespace

int dispatchTool(int argc, char** argv) {
  processContext().realUserIdAtStart = getuid();
  setpriority(PRIO_PROCESS, 0, 20);

  DispatchPlan plan = parseToolOptions(argc, argv);
  processContext().connectionName = plan.connectionName;
  if (std::optional<int> status = earlyExitStatus(plan)) return *status;
  if (plan.command == ToolCommand::ExecJobScript) startFreshJobLog();
  if (plan.authorizationNeeded && !obtainAuthorization(plan)) return 2;

  becomeRoot();
  if (geteuid() == 0) {
    if (plan.command != ToolCommand::InstallTool) {
      installTool(plan.command == ToolCommand::ExecJobScript ? InstallSteps::AllButJobList
                                                             : InstallSteps::All);
    }
  } else {
    NonRootOutcome outcome = outcomeWithoutRoot(plan);
    if (!outcome.run) return outcome.status;
  }
  return runToolCommand(plan.command, plan.argument) ? 0 : 1;
}

}  // namespace tolvern
