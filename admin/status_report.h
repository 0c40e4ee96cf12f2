// The status report of -c: the tool's version and build, where it runs
// from, whether the background service runs and is switched on, the
// operating system, every job with its schedule state, the power source,
// the idle time, and the owner and mode of the installed tool. Every line
// goes to the log (standard error and syslog); the detail lines under a job
// and under the tool's file begin with a tab. Missing pieces print as
// "(null)" or 0 and the report goes on. It changes nothing stored.
#pragma once

#include <optional>
#include <string>

namespace tolvern {

/// The version text of this release.
inline constexpr const char kToolVersion[] = "2.1.1";

/// Logs the report; always true.
bool printStatusReport();

/// The operating system's name, version and build from the os-release
/// file at `path`: NAME, VERSION_ID, and BUILD_ID or else VERSION_CODENAME.
/// Absent when the file cannot be read; a missing field is absent in it.
struct OsRelease {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> build;
};
std::optional<OsRelease> readOsRelease(const std::string& path);

}  // namespace tolvern
