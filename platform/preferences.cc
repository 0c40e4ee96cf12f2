#include "platform/preferences.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr const char* kDomain = "com.orvane.TolvernTool";
constexpr const char* kTemporaryMarker = ".tmp-";
constexpr size_t kTemporarySuffixLength = 12;

std::string errnoText(int error) { return strerror(error); }

// ---------------------------------------------------------------------------
// Current host

bool isMachineId(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::string> readMachineId(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  char buf[64];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (!isMachineId(text)) return std::nullopt;
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return tolower(c); });
  return text;
}

std::optional<std::string> sanitizedHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name;
  for (const char* p = buf; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (isalnum(c) || c == '.' || c == '_' || c == '-') name += static_cast<char>(c);
  }
  if (name.empty() || name.front() == '.') return std::nullopt;
  return name;
}

// ---------------------------------------------------------------------------
// File checks

/// Whether an opened file may be trusted as part of the store; *why says
/// why not.
bool isTrusted(const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *why = "it is writable by group or others";
    return false;
  }
  uid_t self = geteuid();
  if (st.st_uid != 0 && (self == 0 || st.st_uid != self)) {
    *why = "it is owned by uid " + std::to_string(st.st_uid);
    return false;
  }
  if (st.st_nlink != 1) {
    *why = "it has " + std::to_string(st.st_nlink) + " links";
    return false;
  }
  return true;
}

std::string describeOpenFailure(int error) {
  if (error == ELOOP) return "it is a symbolic link";
  if (error == EISDIR) return "it is not a regular file";
  return errnoText(error);
}

// ---------------------------------------------------------------------------
// Directory

std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

/// Creates `dir` and any missing parents as 0755 (root-owned when we are
/// root).
bool makeDirectories(const std::string& dir, std::string* error) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      *error = "cannot create directory " + part + ": " + errnoText(errno);
      return false;
    }
    // Fix owner and mode through a descriptor of the directory just made,
    // so a name swapped in meanwhile is never followed.
    UniqueFd fd(open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      *error = "cannot open directory " + part + ": " + errnoText(errno);
      return false;
    }
    if (geteuid() == 0 && fchown(fd.get(), 0, 0) != 0) {
      *error = "cannot give directory " + part + " to root: " + errnoText(errno);
      return false;
    }
    if (fchmod(fd.get(), 0755) != 0) {
      *error = "cannot set the mode of directory " + part + ": " + errnoText(errno);
      return false;
    }
  }
  return true;
}

UniqueFd openDirectory(const std::string& dir) {
  return UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// ---------------------------------------------------------------------------
// Reading

enum class ReadStatus { Absent, Loaded, Corrupt, Refused, Failed };

/// A version of the domain file kept open, with its attributes.
struct OpenedFile {
  UniqueFd fd;
  struct stat st;
};

struct ReadResult {
  ReadStatus status = ReadStatus::Failed;
  Dictionary content;
  std::optional<OpenedFile> file;  ///< the file read, when Loaded
  std::string detail;  ///< parse error, refusal reason or system error
};

/// Reads to the end of the file straight into *out; `sizeHint` (the size
/// fstat gave) saves growing the buffer step by step.
bool readAll(int fd, size_t sizeHint, std::string* out) {
  out->resize(sizeHint + 1);  // one more, to see the end in the same read
  size_t used = 0;
  for (;;) {
    if (used == out->size()) out->resize(out->size() * 2);
    ssize_t n = read(fd, out->data() + used, out->size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    used += static_cast<size_t>(n);
  }
  out->resize(used);
  return true;
}

ReadResult readDomainFile(int dirFd, const std::string& name) {
  ReadResult result;
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int error = errno;
    if (error == ENOENT) {
      result.status = ReadStatus::Absent;
    } else {
      result.status = (error == ELOOP || error == EISDIR || error == ENXIO) ? ReadStatus::Refused
                                                                             : ReadStatus::Failed;
      result.detail = describeOpenFailure(error);
    }
    return result;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    result.detail = errnoText(errno);
    return result;
  }
  if (!isTrusted(st, &result.detail)) {
    result.status = ReadStatus::Refused;
    return result;
  }
  std::string text;
  if (!readAll(fd.get(), static_cast<size_t>(st.st_size), &text)) {
    result.detail = errnoText(errno);
    return result;
  }
  Value root;
  if (!parseXmlPropertyList(text, &root, &result.detail)) {
    result.status = ReadStatus::Corrupt;
    return result;
  }
  if (!root.isDictionary()) {
    result.status = ReadStatus::Corrupt;
    result.detail = std::string("the top level is a ") + typeName(root.type()) + ", not a dictionary";
    return result;
  }
  result.status = ReadStatus::Loaded;
  result.content = std::move(root.dictionary());
  result.file = OpenedFile{std::move(fd), st};
  return result;
}

/// Renames the unreadable file to "<name>.corrupt-<local date>", never
/// replacing an earlier one. Returns the new name, or nullopt with *error.
std::optional<std::string> moveAside(int dirFd, const std::string& name, std::string* error) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &tm);
  std::string base = name + ".corrupt-" + date;
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (renameat2(dirFd, name.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) break;
  }
  *error = errnoText(errno);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writing

std::string temporaryPrefix(const std::string& name) { return "." + name + kTemporaryMarker; }

std::string randomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kTemporarySuffixLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from O_EXCL; randomness only avoids collisions.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(rand());
  }
  std::string s;
  for (unsigned char b : bytes) s += kAlphabet[b % (sizeof kAlphabet - 1)];
  return s;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Removes temporary files that a writer killed mid-save left behind. Only
/// called under the lock, when no other writer can be between creating its
/// temporary file and renaming it.
void removeStaleTemporaries(int dirFd, const std::string& name) {
  int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return;
  DIR* dir = fdopendir(dupFd);
  if (!dir) {
    close(dupFd);
    return;
  }
  std::string prefix = temporaryPrefix(name);
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view entryName(entry->d_name);
    if (entryName.size() == prefix.size() + kTemporarySuffixLength && entryName.starts_with(prefix))
      stale.emplace_back(entryName);
  }
  closedir(dir);
  for (const std::string& entry : stale) unlinkat(dirFd, entry.c_str(), 0);
}

/// Replaces `name` in the directory with `content`: a fresh temporary file
/// (0644, root-owned when we are root), written and synced, renamed over the
/// old file, then the directory synced. *written gets the new file, still
/// open, with its attributes after the rename.
bool writeAtomically(int dirFd, const std::string& name, std::string_view content,
                     std::optional<OpenedFile>* written, std::string* error) {
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = temporaryPrefix(name) + randomSuffix();
    fd.reset(openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    *error = "cannot create a temporary file: " + errnoText(errno);
    return false;
  }
  auto fail = [&](const char* what) {
    *error = std::string(what) + ": " + errnoText(errno);
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  };
  if (geteuid() == 0 && fchown(fd.get(), 0, 0) != 0) return fail("cannot give the temporary file to root");
  if (fchmod(fd.get(), 0644) != 0) return fail("cannot set the mode of the temporary file");
  if (!writeAll(fd.get(), content)) return fail("cannot write the temporary file");
  if (fsync(fd.get()) != 0) return fail("cannot sync the temporary file");
  if (renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0)
    return fail("cannot rename the temporary file into place");
  if (fsync(dirFd) != 0) {
    *error = "cannot sync the directory: " + errnoText(errno);
    return false;
  }
  // The rename changed the file's change time: take the attributes now.
  struct stat st;
  if (fstat(fd.get(), &st) == 0) written->emplace(OpenedFile{std::move(fd), st});
  return true;
}

// ---------------------------------------------------------------------------
// Lock

enum class LockStatus { Locked, Refused, Failed, Unavailable };

struct LockResult {
  LockStatus status = LockStatus::Failed;
  UniqueFd fd;
  std::string detail;
};

/// Opens (creating it 0600 when allowed) and exclusively locks the sidecar
/// lock file. Unavailable: the caller may not create or open it (a reader
/// without write access to the directory).
LockResult lockDomain(int dirFd, const std::string& lockName) {
  LockResult result;
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  result.fd.reset(openat(dirFd, lockName.c_str(), flags, 0600));
  if (!result.fd && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    result.fd.reset(openat(dirFd, lockName.c_str(), flags & ~(O_RDWR | O_CREAT)));
  }
  if (!result.fd) {
    int error = errno;
    result.detail = describeOpenFailure(error);
    if (error == ELOOP || error == EISDIR || error == ENXIO) {
      result.status = LockStatus::Refused;
    } else if (error == EACCES || error == EROFS || error == EPERM || error == ENOENT) {
      result.status = LockStatus::Unavailable;
    }
    return result;
  }
  struct stat st;
  if (fstat(result.fd.get(), &st) != 0) {
    result.detail = errnoText(errno);
    return result;
  }
  if (!isTrusted(st, &result.detail)) {
    result.status = LockStatus::Refused;
    return result;
  }
  while (flock(result.fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      result.detail = "cannot lock: " + errnoText(errno);
      return result;
    }
  }
  result.status = LockStatus::Locked;
  return result;
}

// ---------------------------------------------------------------------------
// One locked pass over the domain file, shared by loading and synchronizing.

class DomainSession {
 public:
  explicit DomainSession(const std::string& filePath) : filePath_(filePath) {
    auto [dir, name] = splitPath(filePath);
    dir_ = dir;
    name_ = name;
  }

  /// Opens the directory, creating it when `create` is set. False when it
  /// does not exist (and was not to be created) or cannot be opened; then
  /// *missing tells which.
  bool openDirectory(bool create, bool* missing) {
    *missing = false;
    dirFd_ = tolvern::openDirectory(dir_);
    if (dirFd_) return true;
    if (errno == ENOENT && !create) {
      *missing = true;
      return false;
    }
    if (errno != ENOENT) return fail("cannot open its directory: " + errnoText(errno));
    std::string error;
    if (!makeDirectories(dir_, &error)) return fail(error);
    dirFd_ = tolvern::openDirectory(dir_);
    if (!dirFd_) return fail("cannot open its directory: " + errnoText(errno));
    return true;
  }

  /// Takes the lock. With `required` unset, a lock the process may not take
  /// is no failure: it then reads unlocked (writes are atomic, so a reader
  /// still sees a whole file) and leaves a corrupt file where it is.
  bool lock(bool required) {
    LockResult result = lockDomain(dirFd_.get(), name_ + ".lock");
    switch (result.status) {
      case LockStatus::Locked:
        lockFd_ = std::move(result.fd);
        return true;
      case LockStatus::Unavailable:
        if (!required) return true;
        break;
      case LockStatus::Refused:
        return fail("refusing its lock file " + dir_ + "/" + name_ + ".lock: " + result.detail);
      case LockStatus::Failed:
        break;
    }
    return fail("cannot lock " + dir_ + "/" + name_ + ".lock: " + result.detail);
  }

  /// Reads the file into *content (empty when absent); *file gets the file
  /// read, when there was one. A corrupt file is moved aside (when locked)
  /// and logged; a refused one is left alone.
  bool read(Dictionary* content, std::optional<OpenedFile>* file) {
    ReadResult result = readDomainFile(dirFd_.get(), name_);
    switch (result.status) {
      case ReadStatus::Absent:
        *content = Dictionary();
        return true;
      case ReadStatus::Loaded:
        *content = std::move(result.content);
        *file = std::move(result.file);
        return true;
      case ReadStatus::Corrupt:
        *content = Dictionary();
        return handleCorrupt(result.detail);
      case ReadStatus::Refused:
        *content = Dictionary();
        return fail("refusing it: " + result.detail);
      case ReadStatus::Failed:
        break;
    }
    *content = Dictionary();
    return fail("cannot read it: " + result.detail);
  }

  /// Removes what writers killed mid-save left; only while holding the lock.
  void removeLeftovers() {
    if (lockFd_) removeStaleTemporaries(dirFd_.get(), name_);
  }

  /// The attributes of what the file's name now refers to (not followed
  /// through a link); absent when there is nothing there.
  std::optional<struct stat> currentAttributes() const {
    struct stat st;
    if (fstatat(dirFd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }

  /// Writes *content as the file; *written gets the new file.
  bool write(Dictionary* content, std::optional<OpenedFile>* written) {
    if (!lockFd_) return fail("cannot write it without its lock");
    // Serialised from a Value without copying the content.
    Value root(std::move(*content));
    std::string text = writeXmlPropertyList(root);
    *content = std::move(root.dictionary());
    std::string error;
    if (!writeAtomically(dirFd_.get(), name_, text, written, &error))
      return fail("cannot save it: " + error);
    return true;
  }

 private:
  bool handleCorrupt(const std::string& parseError) {
    if (!lockFd_) {
      logMessage("Preferences file %s does not parse (%s); ignoring it", filePath_.c_str(),
                 parseError.c_str());
      return true;
    }
    std::string error;
    std::optional<std::string> aside = moveAside(dirFd_.get(), name_, &error);
    if (!aside) return fail("it does not parse (" + parseError + ") and cannot be moved aside: " + error);
    logMessage("Preferences file %s does not parse (%s); moved it aside to %s/%s", filePath_.c_str(),
               parseError.c_str(), dir_.c_str(), aside->c_str());
    return true;
  }

  bool fail(const std::string& reason) {
    logMessage("Preferences file %s: %s", filePath_.c_str(), reason.c_str());
    return false;
  }

  std::string filePath_;
  std::string dir_;
  std::string name_;
  UniqueFd dirFd_;
  UniqueFd lockFd_;
};

using PendingList = std::vector<std::pair<std::string, std::optional<Value>>>;

/// Applies the pending keys to `content`, moving their values in (they can
/// be large: the whole job list or history). Returns the indices of the
/// pending entries that changed `content`; the values of those that were
/// set are left moved-from.
std::vector<size_t> applyPending(PendingList& pending, Dictionary* content) {
  std::vector<size_t> applied;
  for (size_t i = 0; i < pending.size(); ++i) {
    auto& [key, value] = pending[i];
    Value* existing = content->find(key);
    if (value) {
      if (existing && *existing == *value) continue;
      if (existing) {
        *existing = std::move(*value);
      } else {
        content->set(key, std::move(*value));
      }
      applied.push_back(i);
    } else if (existing) {
      content->erase(key);
      applied.push_back(i);
    }
  }
  return applied;
}

/// Gives the pending entries that applyPending moved into `content` their
/// values back, for another attempt after a failed write.
void restorePending(PendingList& pending, const std::vector<size_t>& applied,
                    const Dictionary& content) {
  for (size_t i : applied) {
    auto& [key, value] = pending[i];
    if (!value) continue;
    if (const Value* stored = content.find(key)) value = *stored;
  }
}

}  // namespace

Preferences::Preferences(std::string filePath) : filePath_(std::move(filePath)) {}

Preferences& Preferences::shared() {
  static Preferences instance(domainFilePath());
  std::string path = domainFilePath();
  {
    std::lock_guard<std::mutex> guard(instance.mutex_);
    if (instance.filePath_ != path) instance.rebind(std::move(path));
  }
  return instance;
}

std::string Preferences::currentHostIdentifier() {
  if (auto id = readMachineId(systemPath("/etc/machine-id"))) return *id;
  if (auto id = readMachineId(systemPath("/var/lib/dbus/machine-id"))) return *id;
  if (auto name = sanitizedHostName()) return *name;
  return "localhost";
}

std::string Preferences::domainFilePath() {
  return systemPath(std::string("/Library/Preferences/ByHost/") + kDomain + "." + currentHostIdentifier() +
                    ".plist");
}

Preferences::FileStamp Preferences::FileStamp::of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool Preferences::FileStamp::operator==(const FileStamp& other) const {
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(modified, other.modified) && same(changed, other.changed);
}

void Preferences::rebind(std::string filePath) {
  filePath_ = std::move(filePath);
  loaded_ = false;
  forgetStored();
  pending_.clear();
}

void Preferences::forgetStored() {
  stored_ = Dictionary();
  keepReplaced(&known_);
}

// The file may be replaced already or about to be: either way this may be
// its last reference.
void Preferences::keepReplaced(std::optional<KnownFile>* file) {
  if (!*file) return;
  replaced_.push_back(std::move((*file)->fd));
  file->reset();
  if (replaced_.size() > kKeptReplacedFiles) replaced_.erase(replaced_.begin());
}

void Preferences::releaseReplacedFiles() {
  std::lock_guard<std::mutex> guard(mutex_);
  replaced_.clear();
}

std::optional<Value> Preferences::copyValue(std::string_view key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loaded_) loadLocked();
  for (const auto& [pendingKey, value] : pending_) {
    if (pendingKey == key) return value;
  }
  if (const Value* value = stored_.find(key)) return *value;
  return std::nullopt;
}

void Preferences::setValue(std::string_view key, std::optional<Value> value) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [pendingKey, pendingValue] : pending_) {
    if (pendingKey == key) {
      pendingValue = std::move(value);
      return;
    }
  }
  pending_.emplace_back(std::string(key), std::move(value));
}

bool Preferences::synchronize() {
  std::lock_guard<std::mutex> guard(mutex_);
  return synchronizeLocked();
}

// Reads the file for the first copyValue(). Failures leave the store empty
// (so only pending keys are seen) and are logged by the session.
void Preferences::loadLocked() {
  loaded_ = true;
  forgetStored();
  DomainSession session(filePath_);
  bool missing = false;
  if (!session.openDirectory(false, &missing)) return;
  if (!session.lock(false)) return;
  std::optional<OpenedFile> file;
  session.read(&stored_, &file);
  if (file) known_ = KnownFile{std::move(file->fd), FileStamp::of(file->st)};
}

// stored_ holds the file's content on every return, except after a failed
// write: it then holds the content with the pending keys applied, and
// known_ is cleared so the next synchronize reads the file again.
bool Preferences::synchronizeLocked() {
  loaded_ = true;
  DomainSession session(filePath_);
  bool missing = false;
  if (!session.openDirectory(!pending_.empty(), &missing)) {
    forgetStored();
    return missing;
  }
  if (!session.lock(true)) {
    forgetStored();
    return false;
  }
  session.removeLeftovers();
  std::optional<struct stat> current;
  if (known_) current = session.currentAttributes();
  if (!known_ || !current || !(FileStamp::of(*current) == known_->stamp)) {
    forgetStored();
    std::optional<OpenedFile> file;
    if (!session.read(&stored_, &file)) return false;
    if (file) known_ = KnownFile{std::move(file->fd), FileStamp::of(file->st)};
  }
  std::vector<size_t> applied = applyPending(pending_, &stored_);
  if (!applied.empty()) {
    keepReplaced(&known_);
    std::optional<OpenedFile> written;
    if (!session.write(&stored_, &written)) {
      restorePending(pending_, applied, stored_);
      return false;
    }
    if (written) known_ = KnownFile{std::move(written->fd), FileStamp::of(written->st)};
  }
  pending_.clear();
  return true;
}

}  // namespace tolvern
