// A temporary root directory for one test: every fixed path of the system
// resolves inside it (TOLVERN_ROOT is set for this process and its children)
// and it is removed with everything in it when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tolvern::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  /// `fixed` ("/var/run/x") inside the root.
  std::string at(std::string_view fixed) const;

  /// Creates the directory `fixed` and its parents inside the root.
  void makeDirs(std::string_view fixed, mode_t mode = 0755) const;
  /// Writes `content` to `fixed` inside the root (parents created).
  void writeFile(std::string_view fixed, std::string_view content, mode_t mode = 0644) const;
  /// The content of `fixed`, or "" when it cannot be read.
  std::string readFile(std::string_view fixed) const;
  bool exists(std::string_view fixed) const;

 private:
  std::string path_;
  std::string savedRoot_;
  bool hadRoot_ = false;
};

/// Recursively removes `path` (no symlink following).
void removeTree(const std::string& path);

}  // namespace tolvern::testing
