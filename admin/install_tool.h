// Installation and repair of the tool, run before every command of a root
// process. So far it brings the stored job list into the current form (the
// built-in jobs merged, every job with its id and dates), so that a job
// started from a fresh list is found by the "-j" process that runs it.
// Setting the tool's owner and mode, its link and the service description
// are not built yet.
#pragma once

namespace tolvern {

/// Which steps a run of installTool takes.
enum class InstallSteps {
  /// Every step (-S, and the run before every other command).
  All,
  /// Every step but the job list's re-store: for -j, which only reads the
  /// list that the root process starting it brought up to date already,
  /// and which every job start runs.
  AllButJobList,
};

/// Re-stores the job list; true when that succeeded.
bool installTool(InstallSteps steps = InstallSteps::All);

}  // namespace tolvern
