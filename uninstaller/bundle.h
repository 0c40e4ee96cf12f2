// The uninstaller's bundle: the folder that holds the application, its
// auxiliary executable "UninstallTool" and its resources.
//
//   TolvernUninstaller.app/TolvernUninstaller        the application
//   TolvernUninstaller.app/UninstallTool             auxiliary executable
//   TolvernUninstaller.app/Resources/NAME.TYPE       resources
//
// Lookups answer with a path only for what is there, so a caller can tell a
// missing piece from a present one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

class Bundle {
 public:
  /// The bundle at `directory` (absolute, no trailing slash needed).
  explicit Bundle(std::string directory);

  /// The bundle of the running program: the folder its executable lies in
  /// (links resolved). Absent when that cannot be found.
  static std::optional<Bundle> mainBundle();

  const std::string& bundlePath() const { return directory_; }

  /// "Resources/<name>.<type>" inside the bundle when it is a regular file
  /// (after links); absent otherwise. An empty type means no extension.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

  /// "<name>" in the bundle's folder when it is a regular file this process
  /// may execute; absent otherwise.
  std::optional<std::string> pathForAuxiliaryExecutable(std::string_view name) const;

 private:
  std::string directory_;
};

}  // namespace tolvern
