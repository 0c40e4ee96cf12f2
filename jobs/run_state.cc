/*
 * Publishes each run in progress as a property list file named by its run ID, and reads such files
 * back. A lock on the file, not its mere presence, shows that the run is live: PublishedRunFile
 * keeps the file open and locked for as long as it publishes the run. publish() writes and locks a
 * file under a temporary name, then renames it into place, so a reader finds either the old
 * content or the new, whole. readPublishedRuns() reports the files that are held, while
 * removeStalePublishedRuns() deletes those that nobody holds.
 */
#include "jobs/run_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/checked_directory.h"
#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"

namespace tolvern {
namespace {

// Larger files are passed over, which also bounds the buffer readRunFile() allocates from the
// file's size.
constexpr size_t kLargestFileBytes = 64 * 1024;
// Bounds both the temporary files publish() tries and the times a reader reopens a file that keeps
// being replaced.
constexpr int kTries = 8;

constexpr char kRunKey[] = "Run";
constexpr char kJobKey[] = "Job";
constexpr char kJobNameKey[] = "Job name";
constexpr char kRunnerKey[] = "Runner";
constexpr char kRunnerPidKey[] = "Runner pid";
constexpr char kStartedKey[] = "Started";
constexpr char kPausedKey[] = "Paused";
constexpr char kPausedBecauseKey[] = "Paused because";
constexpr char kPausedSinceKey[] = "Paused since";
constexpr char kSecondsPausedKey[] = "Seconds paused";
constexpr char kStopRequestedKey[] = "Stop requested";

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

std::string hex16(uint64_t value) {
  // Sixteen digits and the terminator. The zero padding matters, as runIDFromText() takes exactly
  // 16 digits: 0xabc becomes 0000000000000abc.
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<uint64_t> runIDNamed(const char* name) { return runIDFromText(name); }

// Root's, or this user's when not root, and writable by nobody else.
bool ownedSafely(const struct stat& st) {
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  uid_t self = geteuid();
  return st.st_uid == 0 || (self != 0 && st.st_uid == self);
}

// One that a change put another in the place of has no link left.
bool trustedFile(const struct stat& st) {
  // A link count of 0 passes, so that holderOf() can answer Replaced and the reader tries the name
  // again; a file with a second hard link is refused.
  return S_ISREG(st.st_mode) && st.st_nlink <= 1 && ownedSafely(st) &&
         static_cast<size_t>(st.st_size) <= kLargestFileBytes;
}

/// The directory, opened; made 0755 with its parents when `create` and
/// missing. Refused unless it is a directory owned safely.
UniqueFd openDirectory(const std::string& directory, bool create, std::string* error) {
  UniqueFd fd = openOrMakeDirectory(directory, create, 0755, error);
  if (!fd) return fd;
  struct stat st;
  // Checked on the open descriptor, so the answer holds for the very directory the callers go on
  // to use, even if the path is changed meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedSafely(st)) {
    *error = directory + ": refusing it: it is not a folder only its owner, root, may change";
    return UniqueFd();
  }
  return fd;
}

std::vector<std::string> namesIn(int directory) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so it gets a copy and the caller keeps its own.
  // The two share one read position, so a second listing through the same descriptor would begin
  // where this one ended.
  int fd = dup(directory);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

/// Opens the file `name` of `directory` for looking at its lock: absent
/// when it is not there or not trusted. *st gets its attributes.
UniqueFd openEntry(int directory, const std::string& name, struct stat* st) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking the caller before trustedFile() can turn it down.
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || fstat(fd.get(), st) != 0 || !trustedFile(*st)) return UniqueFd();
  return fd;
}

/// Whether `name` in `directory` still names the file with `st`.
bool stillNamed(int directory, const std::string& name, const struct stat& st) {
  struct stat now;
  return fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_ino == st.st_ino && now.st_dev == st.st_dev;
}

// Held means that a lock stood in the way, Free that the file is a leftover, and Replaced that
// this descriptor says nothing about the name any more.
enum class Holder { Held, Free, Replaced };

// Whether a runner holds the file opened as `fd` (`st`), named `name`. A
// file found free that the name no longer names was replaced meanwhile.
Holder holderOf(int directory, const std::string& name, int fd, const struct stat& st,
                int operation) {
  // Comes before the lock test: publish() lets go of the old file only after the rename, so a file
  // without a name may still be locked while its content is out of date.
  if (st.st_nlink == 0) return Holder::Replaced;
  // LOCK_SH conflicts only with an exclusive lock, so readers do not take one another for a
  // runner. Any other failure counts as Held too, which keeps a file from being deleted on an
  // error.
  if (flock(fd, operation | LOCK_NB) != 0) return Holder::Held;
  // A reader's lock is dropped at once, but an exclusive one stays until the caller closes the
  // descriptor, so it still covers the caller's unlink.
  if (operation == LOCK_SH) flock(fd, LOCK_UN);
  return stillNamed(directory, name, st) ? Holder::Free : Holder::Replaced;
}

std::optional<PublishedRun> readRunFile(int fd, const struct stat& st) {
  // The size must have passed trustedFile() first. Should the read return fewer bytes, the text is
  // cut to what arrived.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = pread(fd, text.data(), text.size(), 0);
  if (got < 0) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  Value value;
  if (!parseXmlPropertyList(text, &value, nullptr)) return std::nullopt;
  return publishedRunFromValue(value);
}

// The pointer leads into `d` and is good only while `d` is unchanged; a missing key and a value of
// another type both give null.
const std::string* stringAt(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isString() ? &v->string() : nullptr;
}

}  // namespace

std::string runIDText(uint64_t runID) { return hex16(runID); }

std::optional<uint64_t> runIDFromText(const std::string& text) {
  // One spelling for each ID: exactly 16 lowercase digits, which cannot overflow 64 bits. This
  // also filters directory entries, as publish()'s temporary names are longer and start with a
  // dot.
  if (text.size() != 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // For example, 000000000000001f ends as 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

Dictionary publishedRunDictionary(const PublishedRun& run) {
  Dictionary d{{kRunKey, hex16(run.runID)},
               {kJobKey, run.jobID},
               {kJobNameKey, run.jobName},
               {kRunnerKey, run.runner},
               {kRunnerPidKey, static_cast<long long>(run.runnerPid)},
               {kStartedKey, Date{run.startDate}},
               {kPausedKey, run.paused},
               {kSecondsPausedKey, run.pausedSeconds},
               {kStopRequestedKey, run.stopRequested}};
  // The pause's start and reason are written only during a pause, so a reader must not expect
  // these keys otherwise.
  if (run.paused) {
    d.set(kPausedSinceKey, Date{run.pausedSince});
    if (!run.pausedBecause.empty()) d.set(kPausedBecauseKey, run.pausedBecause);
  }
  return d;
}

std::optional<PublishedRun> publishedRunFromValue(const Value& value) {
  if (!value.isDictionary()) return std::nullopt;
  const Dictionary& d = value.dictionary();
  PublishedRun run;
  const std::string* runID = stringAt(d, kRunKey);
  const std::string* jobID = stringAt(d, kJobKey);
  const Value* started = d.find(kStartedKey);
  std::optional<uint64_t> id = runID ? runIDNamed(runID->c_str()) : std::nullopt;
  // Without a valid run ID, a job ID and a start date the whole value is rejected. The fields
  // after these are optional: one that is missing or of the wrong type keeps the default of
  // PublishedRun.
  if (!id || !jobID || !started || !started->isDate()) return std::nullopt;
  run.runID = *id;
  run.jobID = *jobID;
  run.startDate = started->date().seconds;
  if (const std::string* name = stringAt(d, kJobNameKey)) run.jobName = *name;
  if (const std::string* runner = stringAt(d, kRunnerKey)) run.runner = *runner;
  if (const Value* pid = d.find(kRunnerPidKey); pid && pid->isInteger())
    run.runnerPid = static_cast<pid_t>(pid->asInt64());
  if (const Value* paused = d.find(kPausedKey); paused && paused->isBoolean())
    run.paused = paused->asBool();
  if (const std::string* because = stringAt(d, kPausedBecauseKey)) run.pausedBecause = *because;
  if (const Value* since = d.find(kPausedSinceKey); since && since->isDate())
    run.pausedSince = since->date().seconds;
  if (const Value* seconds = d.find(kSecondsPausedKey); seconds && seconds->isNumber())
    run.pausedSeconds = seconds->asDouble();
  if (const Value* stop = d.find(kStopRequestedKey); stop && stop->isBoolean())
    run.stopRequested = stop->asBool();
  return run;
}

std::string publishedRunsDirectory() { return systemPath("/var/run/tolvern/running"); }

PublishedRunFile::~PublishedRunFile() { remove(); }

// May be called again to update the run: each call makes a new file and renames it over the old
// one. path_ remembers only the latest name, so later calls must keep the run ID and directory for
// remove() to take away everything published.
bool PublishedRunFile::publish(const std::string& directory, const PublishedRun& run,
                               std::string* error) {
  UniqueFd dir = openDirectory(directory, true, error);
  if (!dir) return false;
  const std::string name = hex16(run.runID);
  const std::string text = writeXmlPropertyList(Value(publishedRunDictionary(run)));
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Stays 0 when no random bytes are available; the attempt number mixed in below then still
    // gives each try its own name, ending in 0, 1, 2 and so on.
    uint64_t random = 0;
    (void)!getrandom(&random, sizeof random, GRND_NONBLOCK);
    const std::string aside = "." + name + "." + hex16(random ^ static_cast<uint64_t>(attempt));
    UniqueFd fd(openat(dir.get(), aside.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      *error = errnoText("cannot create " + directory + "/" + aside);
      if (errno == EEXIST) continue;
      return false;
    }
    // Locked before anyone can take it for a file left over; should a
    // reader hold it already, a new one is made.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Closing the descriptor would leave the file behind under its temporary name, so it is
      // unlinked before the next try.
      unlinkat(dir.get(), aside.c_str(), 0);
      *error = directory + "/" + aside + ": someone else holds it";
      continue;
    }
    // The umask may have removed read permission from the mode given to openat(); with 077 the
    // file starts as 0600. The rename comes last, when the content is complete.
    if (fchmod(fd.get(), 0644) != 0 || !writeAll(fd.get(), text) ||
        renameat(dir.get(), aside.c_str(), dir.get(), name.c_str()) != 0) {
      *error = errnoText("cannot write " + directory + "/" + name);
      // Only the temporary file goes; a file published earlier keeps its name and its lock. The
      // error text is built first because unlinkat() may change errno.
      unlinkat(dir.get(), aside.c_str(), 0);
      return false;
    }
    // The name names the new locked file before the old one is let go.
    locked_ = std::move(fd);
    path_ = directory + "/" + name;
    return true;
  }
  return false;
}

void PublishedRunFile::remove() {
  // Holding no lock means nothing is published, so a second call, or the destructor after
  // remove(), does nothing.
  if (!locked_) return;
  // Unlinked while still locked, so that no reader finds the name with a free lock and takes an
  // ended run for a leftover.
  unlink(path_.c_str());
  locked_.reset();
  path_.clear();
}

std::vector<PublishedRun> readPublishedRuns(const std::string& directory) {
  std::vector<PublishedRun> runs;
  std::string error;
  UniqueFd dir = openDirectory(directory, false, &error);
  if (!dir) return runs;
  for (const std::string& name : namesIn(dir.get())) {
    std::optional<uint64_t> runID = runIDNamed(name.c_str());
    if (!runID) continue;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      struct stat st;
      UniqueFd fd = openEntry(dir.get(), name, &st);
      if (!fd) break;
      Holder holder = holderOf(dir.get(), name, fd.get(), st, LOCK_SH);
      // The run was republished between opening and checking, so the name is opened again. If that
      // happens on every try, the run is missing from this reading.
      if (holder == Holder::Replaced) continue;
      if (holder == Holder::Held) {
        std::optional<PublishedRun> run = readRunFile(fd.get(), st);
        // The ID inside must match the file's name, so a copy under another name does not show a
        // run twice.
        if (run && run->runID == *runID) runs.push_back(std::move(*run));
      }
      break;
    }
  }
  // Oldest first; runs with the same start date are ordered by ID, so the order does not depend on
  // how the directory lists them.
  std::sort(runs.begin(), runs.end(), [](const PublishedRun& a, const PublishedRun& b) {
    return a.startDate != b.startDate ? a.startDate < b.startDate : a.runID < b.runID;
  });
  return runs;
}

void removeStalePublishedRuns(const std::string& directory) {
  std::string error;
  UniqueFd dir = openDirectory(directory, false, &error);
  if (!dir) return;
  // Names are not filtered by run ID here, so temporary files left by a publisher that was killed
  // before its rename are removed too.
  for (const std::string& name : namesIn(dir.get())) {
    struct stat st;
    UniqueFd fd = openEntry(dir.get(), name, &st);
    // Taken exclusively: no runner holds it, and none can while it goes.
    if (fd && holderOf(dir.get(), name, fd.get(), st, LOCK_EX) == Holder::Free)
      unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace tolvern
