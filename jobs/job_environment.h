// The environment a job's process starts with: the TOLVERN_* variables that
// tell the job's script its name, its log file, its identifier and its
// configuration values, on top of the starting process's own environment
// when that process was started by root, or alone otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace tolvern {

/// What a job hands to its process through the environment.
struct JobEnvironmentInput {
  std::optional<std::string> jobName;
  std::string logFilePath;  ///< after "~" expansion
  std::optional<std::string> jobID;
  const Dictionary* varValues = nullptr;  ///< the job's configuration values, or null
};

/// The flat text form of `varValues` ("TOLVERN_CONFIG"): one
/// "label:value" item per entry whose "varString" is a non-empty string,
/// array or dictionary, items joined by "::". Absent when no entry yields an
/// item.
std::optional<std::string> flatConfigText(const Dictionary& varValues);

/// The text of a value inside the flat form: strings as they are, numbers in
/// decimal, anything else in a readable description.
std::string flatValueText(const Value& value);

/// Sets `name` to `value` in `environment` ("KEY=VALUE" entries), replacing
/// an entry of the same name.
void setEnvironmentVariable(std::vector<std::string>& environment, std::string_view name,
                            std::string_view value);

/// Takes `name` out of `environment`.
void removeEnvironmentVariable(std::vector<std::string>& environment, std::string_view name);

/// The job process's environment: `inherited` (pass this process's own
/// environment only when its real user at start was root, else an empty
/// list) with the TOLVERN_* variables of `input` set on it.
std::vector<std::string> buildJobEnvironment(std::vector<std::string> inherited,
                                             const JobEnvironmentInput& input);

/// This process's environment as "KEY=VALUE" entries.
std::vector<std::string> currentProcessEnvironment();

}  // namespace tolvern
