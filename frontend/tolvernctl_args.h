// tolvernctl's command line: global options, the command, its operands and
// options, and the job options of add and edit turned into a JobChanges.
// Every refusal names the option and what it accepts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/job_edit.h"
#include "platform/calendar_date.h"

namespace tolvern::frontend {

/// One option a command takes: "--name" with a value, or a flag.
struct OptionSpec {
  const char* name;
  bool takesValue;
};

/// A command's parsed arguments.
struct CommandArguments {
  std::vector<std::string> operands;
  /// Every option given, in order, with its value ("" for a flag).
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;

  bool has(const std::string& option) const;
  /// The last value of `option`, when given.
  std::optional<std::string> last(const std::string& option) const;
};

/// Parses `arguments` (after the command name) against `specs`; "--x=v" and
/// "--x v" both work, "--" ends the options, "--help"/"-h" sets help.
/// False with *error for an unknown option or a missing value.
bool parseCommandArguments(const std::vector<std::string>& arguments,
                           const std::vector<OptionSpec>& specs, CommandArguments* parsed,
                           std::string* error);

/// The options of add and edit.
const std::vector<OptionSpec>& jobOptionSpecs();

/// Turns the job options into changes. `currentType` is the job's schedule
/// kind before the change (none for a new job); it decides how --days reads
/// when --schedule is not given.
bool jobChangesFromOptions(const CommandArguments& arguments,
                           const std::optional<std::string>& currentType, JobChanges* changes,
                           std::string* error);

/// "yes"/"no" and their usual synonyms (true/false, on/off, 1/0).
std::optional<bool> parseYesNo(const std::string& text);

/// A local date "YYYY-MM-DD", optionally with " HH:MM[:SS]" or "THH:MM[:SS]",
/// or "today" / "yesterday" (their start).
std::optional<CalendarDate> parseLocalDate(const std::string& text);

}  // namespace tolvern::frontend
