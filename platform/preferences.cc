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

#include "platform/background_closer.h"
#include "platform/checked_directory.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_binary.h"
#include "platform/plist_xml.h"
#include "platform/store_journal.h"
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

/// Parses either form of property list the store may hold, building only
/// what `selection` asks for when one is given.
bool parsePropertyList(std::string_view text, const PlistSelection* selection, Value* out,
                       std::string* error) {
  if (isBinaryPropertyList(text)) {
    Value whole;
    if (!parseBinaryPropertyList(text, &whole, error)) return false;
    *out = selection ? selectFromValue(whole, *selection) : std::move(whole);
    return true;
  }
  if (selection) return parseXmlPropertyList(text, *selection, out, error);
  return parseXmlPropertyList(text, out, error);
}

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

// Reads and parses the opened file; memory running out is a failure of the
// read, never a sign of corruption.
void parseDomainFile(int fd, const struct stat& st, const PlistSelection* selection,
                     ReadResult* result) {
  try {
    std::string text;
    if (!readAll(fd, static_cast<size_t>(st.st_size), &text)) {
      result->detail = errnoText(errno);
      return;
    }
    Value root;
    if (!parsePropertyList(text, selection, &root, &result->detail)) {
      result->status = ReadStatus::Corrupt;
      return;
    }
    if (!root.isDictionary()) {
      result->status = ReadStatus::Corrupt;
      result->detail = std::string("the top level is a ") + typeName(root.type()) + ", not a dictionary";
      return;
    }
    result->content = std::move(root.dictionary());
    result->status = ReadStatus::Loaded;
  } catch (const std::bad_alloc&) {
    result->status = ReadStatus::Failed;
    result->content = Dictionary();
    result->detail = "out of memory";
  }
}

ReadResult readDomainFile(int dirFd, const std::string& name,
                          const PlistSelection* selection = nullptr) {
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
  if (!isTrustedFile(st, &result.detail)) {
    result.status = ReadStatus::Refused;
    return result;
  }
  parseDomainFile(fd.get(), st, selection, &result);
  if (result.status == ReadStatus::Loaded) result.file = OpenedFile{std::move(fd), st};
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
/// open, with its attributes after the rename, whenever the rename was done
/// (even when the directory could not be synced afterwards).
bool writeAtomically(int dirFd, const std::string& name, std::string_view content,
                     std::optional<OpenedFile>* written, bool* replaced, std::string* error) {
  *replaced = false;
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
  *replaced = true;
  // The rename changed the file's change time: take the attributes now.
  struct stat st;
  if (fstat(fd.get(), &st) == 0) written->emplace(OpenedFile{std::move(fd), st});
  if (fsync(dirFd) != 0) {
    *error = "cannot sync the directory: " + errnoText(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Lock

enum class LockStatus { Locked, Refused, Failed, Unavailable };

struct LockResult {
  LockStatus status = LockStatus::Failed;
  UniqueFd fd;
  std::string detail;
  off_t size = 0;  ///< the lock file's size: not 0 while a save is under way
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
  if (!isTrustedFile(st, &result.detail)) {
    result.status = LockStatus::Refused;
    return result;
  }
  while (flock(result.fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      result.detail = "cannot lock: " + errnoText(errno);
      return result;
    }
  }
  // The size as the holder before us left it: read after the lock is ours.
  if (fstat(result.fd.get(), &st) != 0) {
    result.detail = errnoText(errno);
    return result;
  }
  result.size = st.st_size;
  result.status = LockStatus::Locked;
  return result;
}

// ---------------------------------------------------------------------------
// One pass over the domain file, shared by loading and synchronizing.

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

  /// Takes the lock. A lock the process may not take is no failure: it then
  /// reads unlocked (writes are atomic, so a reader still sees a whole file),
  /// leaves a corrupt file where it is, and cannot write; *unavailable says
  /// why.
  bool lock(std::string* unavailable) {
    LockResult result = lockDomain(dirFd_.get(), name_ + ".lock");
    switch (result.status) {
      case LockStatus::Locked:
        lockFd_ = std::move(result.fd);
        saveInterrupted_ = result.size != 0;
        return true;
      case LockStatus::Unavailable:
        *unavailable = "cannot lock " + dir_ + "/" + name_ + ".lock: " + result.detail;
        return true;
      case LockStatus::Refused:
        return fail("refusing its lock file " + dir_ + "/" + name_ + ".lock: " + result.detail);
      case LockStatus::Failed:
        break;
    }
    return fail("cannot lock " + dir_ + "/" + name_ + ".lock: " + result.detail);
  }

  bool locked() const { return static_cast<bool>(lockFd_); }
  /// True when the lock's last holder was killed in the middle of a save
  /// (it marks the lock file while its temporary file exists).
  bool saveInterrupted() const { return saveInterrupted_; }

  /// Reads the file into *content (empty when absent; with `selection`,
  /// only what it asks for); *file gets the file read, when there was one.
  /// A corrupt file is moved aside (when locked) and logged; a refused one
  /// is left alone.
  bool read(Dictionary* content, std::optional<OpenedFile>* file,
            const PlistSelection* selection = nullptr) {
    ReadResult result = readDomainFile(dirFd_.get(), name_, selection);
    *content = Dictionary();
    switch (result.status) {
      case ReadStatus::Absent:
        return true;
      case ReadStatus::Loaded:
        *content = std::move(result.content);
        *file = std::move(result.file);
        return true;
      case ReadStatus::Corrupt:
        return handleCorrupt(result.detail);
      case ReadStatus::Refused:
        return fail("refusing it: " + result.detail);
      case ReadStatus::Failed:
        break;
    }
    return fail("cannot read it: " + result.detail);
  }

  /// Opens the store's journal; before the file is read (see the top of
  /// preferences.h). A journal that is refused is left out, with one line.
  void openJournal() {
    std::string error;
    if (!StoreJournalFile::openForReading(dirFd_.get(), journalName(), &journal_, &error)) {
      journal_.fd.reset();
      if (notice_.empty()) notice_ = "Preferences file " + filePath_ + ": leaving out its journal: " + error;
    }
  }
  bool hasJournal() const { return static_cast<bool>(journal_.fd); }
  /// Whether `state` is of the journal opened (false when none is).
  bool journalIs(const JournalApplied& state) const {
    return journal_.fd && state.isFile(journal_.st);
  }

  /// Applies the journal opened to *content (StoreJournalFile::applyTo);
  /// without a journal, *state is reset. False when it cannot be read.
  bool applyJournal(Dictionary* content, std::optional<JournalApplied>* state) {
    if (!journal_.fd) {
      state->reset();
      return true;
    }
    std::string error;
    if (!StoreJournalFile::applyTo(journal_, content, state, &error)) return fail(error);
    return true;
  }

  /// Appends `record` to the journal; only while holding the lock. *before
  /// and *end as StoreJournalFile::append() gives them.
  bool appendToJournal(std::string_view record, UniqueFd* flush, struct stat* before, off_t* end) {
    std::string error;
    if (!StoreJournalFile::append(dirFd_.get(), journalName(), record, flush, before, end, &error))
      return fail("cannot write its journal: " + error);
    return true;
  }

  /// Replaces a journal that a write of the file has just taken in by an
  /// empty one; only while holding the lock.
  bool replaceJournal() {
    std::string error;
    if (!StoreJournalFile::replaceWithEmpty(dirFd_.get(), journalName(), &error))
      return fail("cannot replace its journal: " + error);
    return true;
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

  /// Writes *content as the file; *written gets the new file. *replaced
  /// tells whether the file was replaced, which it may have been even when
  /// this fails (the directory could not be synced afterwards).
  bool write(Dictionary* content, std::optional<OpenedFile>* written, bool* replaced) {
    *replaced = false;
    // Serialised from a Value without copying the content.
    Value root(std::move(*content));
    std::string text;
    try {
      text = writeXmlPropertyList(root);
    } catch (const std::bad_alloc&) {
      *content = std::move(root.dictionary());
      return fail("cannot save it: out of memory");
    }
    *content = std::move(root.dictionary());
    std::string error;
    // The mark costs nothing to the readers (they look at the lock file's
    // attributes anyway) and spares them a look through the directory at
    // every lock. A holder that cannot mark (a read-only lock file) is
    // still found by the next store's first look.
    int marked = ftruncate(lockFd_.get(), 1);
    bool ok = writeAtomically(dirFd_.get(), name_, text, written, replaced, &error);
    if (marked == 0) (void)!ftruncate(lockFd_.get(), 0);
    if (!ok) return fail("cannot save it: " + error);
    return true;
  }

  /// The first failure of this pass, as its log line; empty when none.
  const std::string& failure() const { return failure_; }
  /// A file that did not parse and was left where it is (no lock), as its
  /// log line; empty when none.
  const std::string& notice() const { return notice_; }
  /// A failure that comes from outside the pass, logged like its own.
  bool fail(const std::string& reason) {
    if (failure_.empty()) failure_ = "Preferences file " + filePath_ + ": " + reason;
    return false;
  }

 private:
  bool handleCorrupt(const std::string& parseError) {
    if (!lockFd_) {
      // Reported like a failure: a reader that cannot move it aside meets
      // it again at every read.
      notice_ = "Preferences file " + filePath_ + " does not parse (" + parseError + "); ignoring it";
      return true;
    }
    std::string error;
    std::optional<std::string> aside = moveAside(dirFd_.get(), name_, &error);
    if (!aside) return fail("it does not parse (" + parseError + ") and cannot be moved aside: " + error);
    logMessage("Preferences file %s does not parse (%s); moved it aside to %s/%s", filePath_.c_str(),
               parseError.c_str(), dir_.c_str(), aside->c_str());
    return true;
  }

  std::string journalName() const { return StoreJournalFile::nameFor(name_); }

  std::string filePath_;
  std::string dir_;
  std::string name_;
  UniqueFd dirFd_;
  StoreJournalFile::Opened journal_;
  // Declared before the lock, so it ends after the lock is given back: no
  // line waits on a stopped terminal while others wait for the lock.
  StandardErrorHold holdLogLines_;
  UniqueFd lockFd_;
  std::string failure_;
  std::string notice_;
  bool saveInterrupted_ = false;
};

}  // namespace

Preferences::Preferences(std::string filePath) : filePath_(std::move(filePath)) {}

Preferences& Preferences::shared() {
  // The host's identifier is read once a call: it names the file.
  std::string path = domainFilePath();
  static Preferences instance(path);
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
  readFailure_.reset();
  lastReported_.clear();
  leftoversChecked_ = false;
}

void Preferences::forgetStored() {
  stored_ = Dictionary();
  keepReplaced(&known_);
  journal_.reset();
}

// The file may be replaced already or about to be: either way this may be
// its last reference.
void Preferences::keepReplaced(std::optional<KnownFile>* file) {
  if (!*file) return;
  replaced_.push_back(std::move((*file)->fd));
  file->reset();
  if (replaced_.size() > kKeptReplacedFiles) {
    closeInBackground(std::move(replaced_.front()));
    replaced_.erase(replaced_.begin());
  }
}

void Preferences::releaseReadContent() {
  std::lock_guard<std::mutex> guard(mutex_);
  forgetStored();
  loaded_ = false;
}

void Preferences::releaseReplacedFiles() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (UniqueFd& fd : replaced_) closeInBackground(std::move(fd));
  replaced_.clear();
}

void Preferences::report(const std::string& failure) {
  if (failure.empty() || failure == lastReported_) return;
  lastReported_ = failure;
  logLine(failure);
}

std::optional<Value> Preferences::copyValue(std::string_view key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loaded_) loadLocked();
  // The last whole-key change of `key`, unless an update comes after it.
  const PendingChange* lastSet = nullptr;
  bool updateAfter = false;
  for (const PendingChange& change : pending_) {
    if (change.update) {
      updateAfter = true;
    } else if (change.key == key) {
      lastSet = &change;
      updateAfter = false;
    }
  }
  if (updateAfter) {
    Dictionary view = stored_;
    applyPending(&view, /*moveValues=*/false);
    if (const Value* value = view.find(key)) return *value;
    return std::nullopt;
  }
  if (lastSet) return lastSet->value;
  if (const Value* value = stored_.find(key)) return *value;
  return std::nullopt;
}

bool Preferences::storedContains(std::string_view key) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loaded_) loadLocked();
  return stored_.contains(key);
}

std::optional<Value> Preferences::readSelectedValue(std::string_view key,
                                                    const PlistSelection& below,
                                                    std::string* failure) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The journal's mark too: it says what of the journal the file holds.
  const PlistSelection selection =
      PlistSelection().key(std::string(key), below).key(kJournalFoldedKey);
  DomainSession session(filePath_);
  bool missing = false;
  std::string unavailable;
  Dictionary content;
  std::optional<OpenedFile> file;
  std::optional<JournalApplied> journal;
  try {
    if (session.openDirectory(false, &missing) && session.lock(&unavailable)) {
      session.openJournal();
      if (!session.read(&content, &file, &selection) || !session.applyJournal(&content, &journal))
        content = Dictionary();
    }
  } catch (const std::bad_alloc&) {
    session.fail("cannot read it: out of memory");
    content = Dictionary();
  }
  if (failure) *failure = session.failure();
  report(session.failure());
  report(session.notice());
  Value* value = content.find(key);
  if (!value) return std::nullopt;
  // What the journal changed is more than was asked for.
  if (journal && journal->unfolded > 0) return selectFromValue(*value, below);
  return std::move(*value);
}

void Preferences::setValue(std::string_view key, std::optional<Value> value) {
  std::lock_guard<std::mutex> guard(mutex_);
  // An earlier set of the key is replaced; the new one goes last, after
  // any update handed over meanwhile.
  std::erase_if(pending_, [&](const PendingChange& change) { return !change.update && change.key == key; });
  pending_.push_back(PendingChange{std::string(key), std::move(value), nullptr});
}

void Preferences::updateValues(Update update) {
  std::lock_guard<std::mutex> guard(mutex_);
  pending_.push_back(PendingChange{std::string(), std::nullopt, std::move(update)});
}

bool Preferences::synchronize() {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return synchronizeLocked();
  } catch (const std::bad_alloc&) {
    // stored_ may be half changed: read the file again next time.
    forgetStored();
    report("Preferences file " + filePath_ + ": cannot synchronize it: out of memory");
    return false;
  }
}

std::optional<std::string> Preferences::readFailure() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loaded_) loadLocked();
  return readFailure_;
}

bool Preferences::hasPendingChanges() {
  std::lock_guard<std::mutex> guard(mutex_);
  return !pending_.empty();
}

// Applies the pending changes to `content` in order. With `moveValues`, a
// whole-key value that no update follows is moved in rather than copied
// (they can be large: the whole job list or history); the values of the
// changes in *moved are then left moved-from. True when `content` changed.
bool Preferences::applyPending(Dictionary* content, bool moveValues, std::vector<size_t>* moved) {
  size_t lastUpdate = pending_.size();
  for (size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].update) lastUpdate = i;
  bool changed = false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingChange& change = pending_[i];
    if (change.update) {
      changed |= change.update(*content);
      continue;
    }
    Value* existing = content->find(change.key);
    if (!change.value) {
      if (existing) changed |= content->erase(change.key);
      continue;
    }
    if (existing && *existing == *change.value) continue;
    bool move = moveValues && (lastUpdate == pending_.size() || i > lastUpdate);
    Value value = move ? std::move(*change.value) : *change.value;
    if (move && moved) moved->push_back(i);
    if (existing) {
      *existing = std::move(value);
    } else {
      content->set(change.key, std::move(value));
    }
    changed = true;
  }
  return changed;
}

// Gives the whole-key changes that applyPending moved into `content` their
// values back, for another attempt after a failed write. No update follows
// them, so `content` still holds exactly those values.
void Preferences::restorePending(const std::vector<size_t>& moved, const Dictionary& content) {
  for (size_t i : moved) {
    if (const Value* stored = content.find(pending_[i].key)) pending_[i].value = *stored;
  }
}

// Reads the file for the first copyValue(). Failures leave the store empty
// (so only pending changes are seen), with readFailure_ saying why.
void Preferences::loadLocked() {
  loaded_ = true;
  forgetStored();
  readFailure_.reset();
  DomainSession session(filePath_);
  bool missing = false;
  std::string unavailable;
  std::optional<OpenedFile> file;
  bool opened = session.openDirectory(false, &missing) && session.lock(&unavailable);
  if (opened) session.openJournal();
  if (opened && session.read(&stored_, &file) && session.applyJournal(&stored_, &journal_)) {
    if (file) known_ = KnownFile{std::move(file->fd), FileStamp::of(file->st)};
  } else if (!missing) {
    forgetStored();
    readFailure_ = session.failure();
  }
  report(session.failure());
  report(session.notice());
}

// stored_ holds the file's content on every return (read again after a
// failed write, which had applied the pending changes to it).
bool Preferences::synchronizeLocked(bool fold) {
  // A record whose flush failed is on the disk once a write of the file
  // (synced before it replaces the old one) has taken the journal in.
  if (!synchronizeContentLocked(fold || journalNotDurable_)) return false;
  journalNotDurable_ = false;
  return true;
}

bool Preferences::journalRecordsDurableLocked() {
  if (const int error = journalFlush_.wait()) {
    journalFlush_ = BackgroundFlush();
    journalNotDurable_ = true;
    report("Preferences file " + filePath_ + ": its journal's last record may not be on the disk (" +
           strerror(error) + "); the file is written whole to hold it");
  }
  return !journalNotDurable_ || synchronizeLocked();
}

bool Preferences::unchangedSinceReadLocked() const {
  if (!loaded_ || !known_ || readFailure_ || !lastReported_.empty() || !leftoversChecked_)
    return false;
  struct stat st;
  if (fstatat(AT_FDCWD, filePath_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(FileStamp::of(st) == known_->stamp))
    return false;
  // A writer that died mid-save left its mark in the lock file: the next
  // lock looks for what it left.
  const std::string lock = filePath_ + ".lock";
  if (fstatat(AT_FDCWD, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size != 0)
    return false;
  const std::string journal = StoreJournalFile::nameFor(filePath_);
  if (fstatat(AT_FDCWD, journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && !journal_;
  return journal_ && journal_->isFile(st) && st.st_size == journal_->applied;
}

bool Preferences::synchronizeContentLocked(bool fold) {
  if (!fold && pending_.empty() && unchangedSinceReadLocked()) return true;
  loaded_ = true;
  DomainSession session(filePath_);
  bool missing = false;
  std::string unavailable;
  auto failed = [&]() {
    forgetStored();
    readFailure_ = session.failure();
    report(session.failure());
    return false;
  };
  if (!session.openDirectory(!pending_.empty(), &missing)) {
    if (!missing) return failed();
    forgetStored();
    readFailure_.reset();
    lastReported_.clear();
    return true;
  }
  if (!session.lock(&unavailable)) return failed();
  if (session.locked() && (!leftoversChecked_ || session.saveInterrupted())) {
    session.removeLeftovers();
    leftoversChecked_ = true;
  }
  session.openJournal();
  std::optional<struct stat> current;
  if (known_) current = session.currentAttributes();
  // What stored_ holds of the journal goes on from where it was only while
  // it is still the same journal; else everything is read again.
  const bool sameJournal = journal_ ? session.journalIs(*journal_) : !session.hasJournal();
  if (!known_ || !current || !(FileStamp::of(*current) == known_->stamp) || !sameJournal) {
    forgetStored();
    std::optional<OpenedFile> file;
    if (!session.read(&stored_, &file)) return failed();
    if (file) known_ = KnownFile{std::move(file->fd), FileStamp::of(file->st)};
  }
  if (!session.applyJournal(&stored_, &journal_)) return failed();
  readFailure_.reset();
  report(session.notice());
  const bool unfolded = journal_ && journal_->unfolded > 0;
  if (pending_.empty() && !(fold && unfolded)) {
    if (session.notice().empty()) lastReported_.clear();
    return true;
  }
  if (!session.locked()) {
    session.fail(unavailable + "; cannot write it without its lock");
    report(session.failure());
    return false;
  }
  std::vector<size_t> moved;
  const bool changed = applyPending(&stored_, /*moveValues=*/true, &moved);
  if (changed || (fold && unfolded)) {
    // Written with the journal's changes in it, and where it took them in.
    if (journal_) stored_.set(kJournalFoldedKey, Value(journalMark(journal_->id, journal_->applied)));
    keepReplaced(&known_);
    std::optional<OpenedFile> written;
    bool replaced = false;
    bool ok = session.write(&stored_, &written, &replaced);
    if (written) known_ = KnownFile{std::move(written->fd), FileStamp::of(written->st)};
    if (!ok) {
      report(session.failure());
      // Written but perhaps not durable: the file holds the changes, so
      // they are not applied again.
      if (replaced) {
        pending_.clear();
      } else {
        // The file is as it was read: read it again, so that the view
        // (the file, then the pending changes) applies no update twice.
        restorePending(moved, stored_);
        forgetStored();
        std::optional<OpenedFile> file;
        if (session.read(&stored_, &file) && file)
          known_ = KnownFile{std::move(file->fd), FileStamp::of(file->st)};
      }
      return false;
    }
    if (journal_) {
      journal_->unfolded = 0;
      // A large journal, all of it in the file now, makes way for an
      // empty one; stored_ is read afresh next time (it names the old one).
      if (journal_->applied > StoreJournalFile::kReplaceAbove && session.replaceJournal()) {
        known_.reset();
        journal_.reset();
      }
      report(session.failure());
    }
  }
  pending_.clear();
  lastReported_.clear();
  return true;
}

bool Preferences::appendToJournal(const JournalEdit& edit) {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    // After what was handed over before it, and after the last record this
    // object appended is on the disk.
    if (!pending_.empty() && !synchronizeLocked()) return false;
    if (!journalRecordsDurableLocked()) return false;
    const std::string record = formatJournalRecord(edit);
    DomainSession session(filePath_);
    bool missing = false;
    std::string unavailable;
    UniqueFd flush;
    struct stat before = {};
    off_t end = 0;
    if (record.empty()) {
      session.fail("cannot write its journal: out of memory");
    } else if (session.openDirectory(true, &missing) && session.lock(&unavailable)) {
      if (!session.locked()) {
        session.fail(unavailable + "; cannot write its journal without its lock");
      } else {
        session.appendToJournal(record, &flush, &before, &end);
      }
    }
    if (!flush) {
      report(session.failure());
      return false;
    }
    journalFlush_ = syncInBackground(std::move(flush));
    // The content as read so far goes on with this record when nothing came
    // between (it need not be read back); otherwise the next read takes it.
    if (loaded_ && journal_ && journal_->isFile(before) && journal_->applied == before.st_size) {
      edit.applyTo(stored_);
      journal_->applied = end;
      ++journal_->unfolded;
    }
    return true;
  } catch (const std::bad_alloc&) {
    report("Preferences file " + filePath_ + ": cannot write its journal: out of memory");
    return false;
  }
}

bool Preferences::waitForJournalFlush() {
  BackgroundFlush flush;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    flush = journalFlush_;
  }
  flush.wait();
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return journalRecordsDurableLocked();
  } catch (const std::bad_alloc&) {
    forgetStored();
    report("Preferences file " + filePath_ + ": cannot synchronize it: out of memory");
    return false;
  }
}

bool Preferences::foldJournal() {
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    return synchronizeLocked(/*fold=*/true);
  } catch (const std::bad_alloc&) {
    forgetStored();
    report("Preferences file " + filePath_ + ": cannot synchronize it: out of memory");
    return false;
  }
}

}  // namespace tolvern
