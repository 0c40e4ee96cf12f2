/*
 * Builds a DispatchPlan by applying the options to it from left to right. parseToolOptions starts
 * from a default plan and passes each letter getopt returns to applyOption, which overwrites only
 * some fields, so what an earlier option set can outlast a later one. earlyExitStatus judges the
 * finished plan, when the count and final command are known.
 */
#include "tool/options.h"

#include <stdlib.h>
#include <unistd.h>

#include "platform/log.h"

namespace tolvern {
namespace {

// The leading "+" reads the options in order and stops at the first word that
// is not one, whatever POSIXLY_CORRECT says: "TolvernTool foo -X" runs no -X.
constexpr const char kOptionString[] = "+cd:rwxkXsSRN:j:";

// With counts false the command is replaced but not counted, so "-d 1 -c" ends with a count of 1.
void selectCommand(DispatchPlan& plan, ToolCommand command, bool counts) {
  plan.command = command;
  if (counts) ++plan.commandCount;
}

void applyOption(DispatchPlan& plan, int option, const char* arg) {
  switch (option) {
    case 'c':
      logMessage("Checking job dates only");
      selectCommand(plan, ToolCommand::PrintStatusReport, true);
      plan.level = PrivilegeLevel::AnyUser;
      break;
    case 'd':
      selectCommand(plan, ToolCommand::SetServiceState, false);
      // getopt returns 'd' only together with its argument, so arg is not null here. Only the low
      // 8 bits stay: 257 becomes 1.
      plan.argument = static_cast<uint8_t>(atoi(arg) & 0xff);
      plan.level = PrivilegeLevel::RootOnly;
      plan.authorizationNeeded = true;
      break;
    case 'r':
      selectCommand(plan, ToolCommand::SendJobsToPane, true);
      break;
    case 'w':
      selectCommand(plan, ToolCommand::SaveConfigFromPane, true);
      plan.level = PrivilegeLevel::SkipUnlessRoot;
      plan.authorizationNeeded = true;
      break;
    case 'x':
      selectCommand(plan, ToolCommand::RunOneJob, true);
      plan.level = PrivilegeLevel::SkipUnlessRoot;
      plan.authorizationNeeded = true;
      break;
    case 'k':
      selectCommand(plan, ToolCommand::StopOneJob, true);
      plan.level = PrivilegeLevel::SkipUnlessRoot;
      plan.authorizationNeeded = true;
      break;
    case 'X':
      selectCommand(plan, ToolCommand::RunAllDueJobs, true);
      plan.level = PrivilegeLevel::RootOnly;
      break;
    case 's':
      plan.usePrivilegedReference = true;
      break;
    case 'S':
      selectCommand(plan, ToolCommand::InstallTool, true);
      plan.level = PrivilegeLevel::RootOnly;
      plan.authorizationNeeded = true;
      break;
    case 'R':
      selectCommand(plan, ToolCommand::RepairTool, true);
      plan.level = PrivilegeLevel::AnyUser;
      plan.authorizationNeeded = true;
      break;
    case 'N':
      plan.connectionName = arg;
      break;
    case 'j':
      selectCommand(plan, ToolCommand::ExecJobScript, true);
      plan.argument = std::string(arg);
      plan.level = PrivilegeLevel::AnyUser;
      // An uncounted -d may have set this earlier, so "-d 1 -j ID" needs the reset to end without
      // authorization.
      plan.authorizationNeeded = false;
      break;
    default:  // unknown letter or missing argument; getopt has said so
      // The count, -s and -N survive this reset, and reading goes on, so a later option can still
      // select a command.
      plan.command = ToolCommand::RunDaemonIfLaunched;
      plan.argument = std::monostate{};
      plan.level = PrivilegeLevel::RootOnly;
      plan.authorizationNeeded = false;
      break;
  }
}

}  // namespace

DispatchPlan parseToolOptions(int argc, char** argv) {
  DispatchPlan plan;
  // getopt keeps its position in this global, so a second parse in one process must start again at
  // the first argument.
  optind = 1;
  int option;
  while ((option = getopt(argc, argv, kOptionString)) != -1) applyOption(plan, option, optarg);
  return plan;
}

std::optional<int> earlyExitStatus(const DispatchPlan& plan) {
  if (plan.commandCount >= 2) return 1;
  // A lone -s also gives 1, since the default command is not one of these four.
  if (plan.usePrivilegedReference && plan.command != ToolCommand::SaveConfigFromPane &&
      plan.command != ToolCommand::RunOneJob && plan.command != ToolCommand::StopOneJob &&
      plan.command != ToolCommand::InstallTool)
    return 1;
  return std::nullopt;
}

}  // namespace tolvern
