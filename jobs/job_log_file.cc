/*
 * Reaches a log file by walking its directory from the root, one component at a time, and then
 * opening the last name relative to that directory's fd, so that the checks and the open concern
 * the same directory. Looking for the file, creating it and emptying it are separate steps, and
 * the object keeps the directory fd, the name and the old times between them. Looking comes before
 * creating, emptying needs an open file, and undoing has to happen before the fd is released. A
 * check that opens no log file shares the directory walk and the file rules, so both give the same
 * reasons for refusing.
 */
#include "jobs/job_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tolvern {
namespace {

// An empty name looks up the effective user. A failed lookup and an unknown user both give
// nullopt.
std::optional<std::string> homeDirectory(const std::string& userName) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, and then 16384 bytes are used.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = userName.empty()
               ? getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)
               : getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // An unknown name can come back as rc 0 with a null result, so both have to be tested.
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

// The constant false lets callers report and return in one statement, and a null error pointer is
// accepted.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::string systemText(int err) { return std::strerror(err); }

// Whether someone other than root or the runner's user may add or replace
// entries in the directory.
bool othersControl(const struct stat& st, uid_t runner) {
  // An owner can change the mode at will, so a foreign owner counts even when the mode bits grant
  // nobody else write access.
  if (st.st_uid != 0 && st.st_uid != runner) return true;
  // The sticky bit makes no difference here: a directory of mode 1777 counts as controlled by
  // others.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Opens `dir` one component at a time from the root directory. A symbolic
// link is followed only where root placed it: never when it is the last
// component, nor in a directory that others than `runner` control.
UniqueFd openDirectoryComponents(const std::string& dir, uid_t runner, bool* refusedLink) {
  *refusedLink = false;
  UniqueFd current(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 0;
  while (current && start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    std::string component = dir.substr(start, end - start);
    start = end + 1;
    // Doubled slashes and "." add no step, so "/var//./log" opens just "var" and "log". A ".." is
    // opened like any other component.
    if (component.empty() || component == ".") continue;
    // The component counts as last when only slashes and dots follow, so "log" is last in
    // "/var/log/." too and a link there is not followed.
    bool last = dir.find_first_not_of("/.", start) == std::string::npos;
    struct stat st;
    // The directory that holds the component is examined, since whoever controls it could have
    // placed a link there.
    if (fstat(current.get(), &st) != 0) return UniqueFd();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    bool careful = last || othersControl(st, runner);
    if (careful) flags |= O_NOFOLLOW;
    UniqueFd next(openat(current.get(), component.c_str(), flags));
    // A refused link can show as ELOOP or, with O_DIRECTORY, as ENOTDIR. A plain file gives
    // ENOTDIR too, so the entry itself is examined to tell them apart.
    if (!next && careful && (errno == ELOOP || errno == ENOTDIR)) {
      int err = errno;
      if (fstatat(current.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        *refusedLink = true;
      errno = err;
    }
    // Replacing the fd closes the previous directory, which may change errno, and the caller reads
    // errno after a failure. An invalid fd also ends the loop.
    int err = errno;
    current = std::move(next);
    errno = err;
  }
  return current;
}

// Opens the directory holding the log file, refusing a symbolic link that
// an ordinary user could have placed and a directory that others may write
// to. *openErrno gets the errno of a directory that could not be opened.
bool openLogDirectory(const std::string& dir, uid_t runner, UniqueFd* out, std::string* error,
                      int* openErrno = nullptr) {
  bool refusedLink = false;
  UniqueFd fd = openDirectoryComponents(dir, runner, &refusedLink);
  if (!fd) {
    int err = errno;
    if (refusedLink) return fail(error, "the log directory " + dir + " goes through a symbolic link");
    // Set only when an open failed for a reason other than a refused link, so the caller can tell
    // a lack of access from a refusal.
    if (openErrno) *openErrno = err;
    return fail(error, "cannot open the log directory " + dir + ": " + systemText(err));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    return fail(error, "cannot examine the log directory " + dir + ": " + systemText(errno));
  // Only write access for everyone is refused here, which includes a directory of mode 1777.
  if (st.st_mode & S_IWOTH)
    return fail(error, "the log directory " + dir + " is writable by others");
  *out = std::move(fd);
  return true;
}

// Opens `name` in `dirFd` for writing, creating it with mode 0644 when
// missing (*created tells) and `mayCreate`; never follows a symbolic link.
// Missing and not to be created: true, with no fd.
bool openLogEntry(int dirFd, const std::string& name, const std::string& path, bool mayCreate,
                  UniqueFd* out, bool* created, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. It is cleared later,
  // before the run uses the fd.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!mayCreate) {
    *created = false;
    UniqueFd fd(openat(dirFd, name.c_str(), kFlags));
    if (!fd && errno == ENOENT) return true;
    if (!fd) {
      int err = errno;
      if (err == ELOOP) return fail(error, "the log file " + path + " is a symbolic link");
      return fail(error, "cannot open the log file " + path + ": " + systemText(err));
    }
    *out = std::move(fd);
    return true;
  }
  // O_EXCL makes the call fail if the name exists in any form, so success proves that this call
  // created the file.
  UniqueFd fd(openat(dirFd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
  *created = static_cast<bool>(fd);
  if (fd) {
    // The umask may have narrowed the mode given to openat: with 077 the file would be 0600. If
    // the mode cannot be set, the new file is removed again.
    if (fchmod(fd.get(), 0644) != 0) {
      int err = errno;
      unlinkat(dirFd, name.c_str(), 0);
      return fail(error, "cannot set the mode of " + path + ": " + systemText(err));
    }
  } else if (errno == EEXIST) {
    // The name exists after all, perhaps since a moment ago, so it is opened without creating. A
    // symbolic link fails here with ELOOP.
    fd.reset(openat(dirFd, name.c_str(), kFlags));
  }
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return fail(error, "the log file " + path + " is a symbolic link");
    return fail(error, "cannot open the log file " + path + ": " + systemText(err));
  }
  *out = std::move(fd);
  return true;
}

// What is wrong with the log file `st` describes for a runner of `runner`:
// "" when nothing is.
std::string logFileFault(const std::string& path, const struct stat& st, uid_t runner) {
  if (!S_ISREG(st.st_mode)) return "the log file " + path + " is not a regular file";
  // A second link would make the same content reachable under another name. A count of 0, for a
  // file removed since it was opened, is refused too.
  if (st.st_nlink != 1) return "the log file " + path + " has more than one link";
  if (st.st_uid != runner) return "the log file " + path + " is owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "the log file " + path + " is writable by group or others";
  return "";
}

}  // namespace

std::string expandTildeInPath(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~web/logs/x" the slash is at 4, so three characters from index 1 give "web", and
  // "/logs/x" is what follows the home directory.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home = homeDirectory(user);
  if (!home) return path;
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  // A home of "/" joined with "/x" gives "/x" and not "//x". With nothing to append, "/" is kept.
  if (!home->empty() && home->back() == '/' && !rest.empty()) home->pop_back();
  return *home + rest;
}

bool openJobLogFile(const std::string& path, UniqueFd* out, std::string* error) {
  JobLogFile log;
  if (!log.open(path, error) || !log.truncate(error)) return false;
  *out = log.release();
  return true;
}

bool JobLogFile::open(const std::string& path, std::string* error) {
  bool missing = false;
  return openExisting(path, &missing, error) && (!missing || create(error));
}

bool JobLogFile::openExisting(const std::string& path, bool* missing, std::string* error) {
  *missing = false;
  if (path.empty()) return fail(error, "the job has no log file");
  if (path[0] != '/') return fail(error, "the log file " + path + " is not an absolute path");
  size_t slash = path.rfind('/');
  // For "/x.log" the part before the slash is empty, so the root directory has to be named
  // explicitly.
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return fail(error, "the log file " + path + " names a directory");

  UniqueFd dirFd;
  if (!openLogDirectory(dir, geteuid(), &dirFd, error)) return false;
  UniqueFd fd;
  bool created = false;
  if (!openLogEntry(dirFd.get(), name, path, false, &fd, &created, error)) return false;
  // These are kept for a missing file too, because creating it later uses the same checked
  // directory and name.
  path_ = path;
  name_ = name;
  directory_ = std::move(dirFd);
  fd_ = std::move(fd);
  created_ = false;
  *missing = !fd_;
  return *missing || checkOpened(error);
}

bool JobLogFile::create(std::string* error) {
  if (fd_) return true;
  if (!directory_) return fail(error, "the log file " + path_ + " was not looked for");
  UniqueFd fd;
  bool created = false;
  // Another process may have made the file since it was looked for. It is then opened, not counted
  // as created, and checked like one found at first.
  if (!openLogEntry(directory_.get(), name_, path_, true, &fd, &created, error)) return false;
  fd_ = std::move(fd);
  // Has to be set before the check, which removes a refused file only if this object created it.
  created_ = created;
  return checkOpened(error);
}

bool JobLogFile::checkOpened(std::string* error) {
  struct stat st;
  std::string why;
  const std::string& path = path_;
  // The open fd is examined, not the name, so the result holds for the very file that will be
  // written.
  if (fstat(fd_.get(), &st) != 0) {
    why = "cannot examine the log file " + path + ": " + systemText(errno);
  } else {
    why = logFileFault(path, st, geteuid());
  }
  if (!why.empty()) {
    // Must come before the fd is closed, since undo does nothing without one.
    if (created_) undo();
    fd_.reset();
    return fail(error, why);
  }
  // Taken before anything is written, so that undo can restore both the access and the
  // modification time.
  times_[0] = st.st_atim;
  times_[1] = st.st_mtim;
  return true;
}

bool JobLogFile::truncate(std::string* error) {
  if (ftruncate(fd_.get(), 0) != 0)
    return fail(error, "cannot truncate the log file " + path_ + ": " + systemText(errno));
  return makeBlocking(error);
}

bool JobLogFile::makeBlocking(std::string* error) {
  int flags = fcntl(fd_.get(), F_GETFL);
  // Only O_NONBLOCK is cleared and the other status flags are written back as read.
  if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(error, "cannot set up the log file " + path_ + ": " + systemText(errno));
  return true;
}

void JobLogFile::undo() {
  if (!fd_) return;
  if (!created_) {
    futimens(fd_.get(), times_);
    return;
  }
  // Only the file this opened: the name may have been given to another.
  struct stat mine, named;
  // Device and inode together identify a file. A link now under the name is compared as itself,
  // not as its target, so it does not match and stays.
  if (fstat(fd_.get(), &mine) == 0 &&
      fstatat(directory_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
    unlinkat(directory_.get(), name_.c_str(), 0);
}

UniqueFd JobLogFile::release() {
  directory_.reset();
  return std::move(fd_);
}

LogFileCheck checkJobLogFile(const std::string& path, uid_t runner, std::string* error) {
  auto refused = [&](std::string why) {
    fail(error, std::move(why));
    return LogFileCheck::kRefused;
  };
  if (path.empty()) return refused("the job has no log file");
  if (path[0] != '/') return refused("the log file " + path + " is not an absolute path");
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return refused("the log file " + path + " names a directory");
  UniqueFd dirFd;
  int openErrno = 0;
  // A refused link or a directory writable by everyone leaves openErrno at 0 and so counts as
  // refused, as does a missing directory. Only EACCES leaves the answer open.
  if (!openLogDirectory(dir, runner, &dirFd, error, &openErrno))
    return openErrno == EACCES ? LogFileCheck::kUnknown : LogFileCheck::kRefused;
  struct stat st;
  if (fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return LogFileCheck::kFine;  // the run creates it
    if (errno == EACCES) return LogFileCheck::kUnknown;
    return refused("cannot examine the log file " + path + ": " + systemText(errno));
  }
  // Tested before the general rules, which would call a link "not a regular file" and hide the
  // real reason.
  if (S_ISLNK(st.st_mode)) return refused("the log file " + path + " is a symbolic link");
  std::string fault = logFileFault(path, st, runner);
  if (!fault.empty()) return refused(fault);
  return LogFileCheck::kFine;
}

}  // namespace tolvern
