// tolvernctl, the command-line front-end: lists, shows, adds, changes,
// removes, runs and follows jobs, shows the history and the service's state,
// switches the service, repairs the installation and prints the report, all
// through TolvernTool (frontend/frontend.h). Plain text for people, JSON
// with --json for scripts.
//
// Exit statuses: 0 done; 1 the tool or the system failed; 2 the command
// line or an edit was refused (nothing is stored then).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "frontend/terminal_output.h"

namespace tolvern::frontend {

/// Runs tolvernctl with `arguments` (without the program name), writing to
/// `out` and `err`; returns the exit status. `target` says what `out` is:
/// long output goes through its pager, tables fit its width, states show in
/// colour where it allows.
int runTolvernctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  const OutputTarget& target = {});

}  // namespace tolvern::frontend
