#include "admin/install_tool.h"

#include "jobs/job_controller.h"

namespace tolvern {

bool installTool(InstallSteps steps) {
  if (steps == InstallSteps::All) {
    ComOrvaneJobController controller;
    if (!controller.readJobsFromPrefs()) return false;
    controller.saveJobsToPrefs();
  }
  return true;
}

}  // namespace tolvern
