#include "admin/install_tool.h"

#include "jobs/job_controller.h"

namespace tolvern {

bool installTool() {
  ComOrvaneJobController controller;
  controller.readJobsFromPrefs();
  controller.saveJobsToPrefs();
  return true;
}

}  // namespace tolvern
