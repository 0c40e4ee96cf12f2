// Opening a job's log file for a run. The tool runs as root and the log
// path comes from the stored configuration, so the file is reached through
// a checked directory fd and never through a symbolic link: a log file that
// is a symbolic link, or one in a directory that is a symbolic link or that
// others may write to, is refused, and so is anything but a regular file
// with a single link. A missing file is created empty with mode 0644.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace tolvern {

/// `path` with a leading "~" (the process's user's home) or "~name" (that
/// user's home) replaced; other paths, and a "~name" naming no user, come
/// back unchanged. The home directory comes from the user database, never
/// from the environment.
std::string expandTildeInPath(const std::string& path);

/// Opens the log file at `path` (already "~"-expanded) for writing at
/// offset 0, truncated to length 0, creating it empty with mode 0644 when
/// missing. The fd is close-on-exec and blocking. False with *error set
/// (when non-null) when the path is empty, its directory cannot be opened,
/// is a symbolic link or is writable by others, or the file is a symbolic
/// link, not a regular file, has more than one link, or cannot be opened or
/// truncated.
bool openJobLogFile(const std::string& path, UniqueFd* out, std::string* error);

/// What checkJobLogFile() found.
enum class LogFileCheck {
  kFine,     ///< a run would open it (or create it)
  kRefused,  ///< a run would refuse it (*error says why)
  kUnknown,  ///< this process may not look (a folder it may not enter)
};

/// What JobLogFile::open() would find of the log file at `path` in a
/// process of user `runner` (root for the installed tool), found without
/// opening anything for writing or creating anything: for a front-end to
/// tell of a log file the runner would refuse, in the runner's words, before
/// the job is stored. A missing file is fine (a run creates it); a missing
/// folder is refused.
LogFileCheck checkJobLogFile(const std::string& path, uid_t runner, std::string* error);

/// A job's log file opened for a run and checked as openJobLogFile does,
/// but not truncated here: the job's own process empties it once it runs,
/// so that a run that does not start after all leaves the file as it was.
class JobLogFile {
 public:
  /// Opens (creating it empty with mode 0644 when missing) without
  /// truncating. False with *error set (when non-null) as openJobLogFile.
  bool open(const std::string& path, std::string* error);
  /// open() in two steps, for a caller that must do something before the
  /// file system changes: everything open() checks, without creating a
  /// missing file (*missing then tells, and fd() is not valid yet)...
  bool openExisting(const std::string& path, bool* missing, std::string* error);
  /// ...then, for a missing file, its creation (nothing when it was found).
  bool create(std::string* error);
  /// The open file; valid after open().
  int fd() const { return fd_.get(); }
  /// Makes its fd blocking, for the run's process.
  bool makeBlocking(std::string* error);
  /// Truncates the file to length 0 and makes its fd blocking.
  bool truncate(std::string* error);
  /// After a run that did not start: removes the file when open() created
  /// it, else gives it back its modification time (its content is gone if
  /// truncate() ran), so that it does not look like a run of now.
  void undo();
  /// The open file, for the run's process; undo() is then no longer possible.
  UniqueFd release();

 private:
  /// The checks of the opened file; on failure it is closed (and removed
  /// when this created it).
  bool checkOpened(std::string* error);

  std::string path_;
  std::string name_;
  UniqueFd directory_;
  UniqueFd fd_;
  bool created_ = false;
  struct timespec times_[2] = {};
};

}  // namespace tolvern
