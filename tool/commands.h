// The commands of TolvernTool, each taking the dispatch's command argument
// and returning true for success. The dispatcher turns the result into the
// exit status.
#pragma once

#include "admin/install_tool.h"
#include "tool/options.h"

namespace tolvern {

/// Runs `command` with `argument`.
bool runToolCommand(ToolCommand command, const CommandArgument& argument);

}  // namespace tolvern
