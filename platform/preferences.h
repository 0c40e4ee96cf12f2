// The preferences store: one property-list file per domain, shared by
// every process of the system. It reads the XML and the binary (bplist00)
// forms and writes XML.
//
// Each process keeps the domain as it last read it plus the keys it has set
// since. synchronize() merges under an exclusive lock: it re-reads the file,
// replaces only the keys this process set (whole-key replacement, so other
// processes' keys are never lost and the last writer of a key wins) and
// writes the result atomically (unique temporary file, fsync, rename, fsync
// of the directory), so a reader always sees either the old or the new file.
//
// Besides whole keys, a process may hand over an update: a change made to
// the domain as re-read under the lock (append to a list, replace one entry
// of it), so that writers merge instead of putting back a stale copy. An
// update is kept, with every change made after it, until a synchronize
// writes; each attempt applies it afresh to what it re-read.
//
// The file is trusted only when it is a regular file with one link, not
// writable by group or others, and owned by root (or, in a process that is
// not root, by the process's own user). Anything else is refused with one
// log line and never overwritten; readFailure() then tells why the content
// is unknown, so that callers never take a refused store for an empty one.
// Only a file read whole that does not parse (XML or binary property list)
// or is not a dictionary counts as corrupt: it is moved aside to
// "<file>.corrupt-<date>" with one log line. Running out of memory or a read
// error is a failure of the synchronize and leaves the file where it is.
// The sidecar lock file "<file>.lock" (mode 0600) is subject to the same
// checks and is never followed through a symbolic link. A process that may
// not take the lock (an ordinary user reading root's store) still reads,
// since every write is an atomic rename; only writing needs the lock.
//
// Temporary files left by a writer that was killed mid-save are looked for
// once per store object, when it first holds the lock, and again whenever
// the lock file shows that its last holder died in the middle of a save (a
// writer marks the lock file, by its size, while its temporary file exists).
//
// A failure logs one line; the same failure again is not logged again until
// a synchronize has succeeded.
//
// A synchronize() does not re-read a file that is still the one this object
// last read or wrote: same device and inode, size, modification and change
// times. The object keeps that file open, so its inode number cannot be
// given to another file meanwhile; every other writer replaces the file by
// a rename, which always shows as a new inode.
//
// Beside the file lies its journal (platform/store_journal.h): changes that
// must reach the disk at once without a rewrite of the whole file (a job's
// run) are appended there (appendToJournal()), and every read applies them
// on top of the file, so every reader sees them at once. Every write of the
// file takes them in (it is written with them applied); foldJournal()
// writes the file for that alone, once a pass. The journal is opened before
// the file is read, so a reader without the lock, which may meet a writer
// halfway, sees no change twice and none lost.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/background_closer.h"
#include "platform/plist_xml.h"
#include "platform/store_journal.h"
#include "platform/unique_fd.h"
#include "platform/value.h"

namespace tolvern {

/// One property-list file holding a preferences domain, written atomically.
/// All members may be called from any thread.
class Preferences {
 public:
  explicit Preferences(std::string filePath);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  /// The domain "com.orvane.TolvernTool" for any user on the current host,
  /// stored at domainFilePath(). When the test root changes, the same object
  /// moves to the new path and forgets what it had read and set.
  static Preferences& shared();

  /// systemPath("/Library/Preferences/ByHost/com.orvane.TolvernTool.<host>.plist").
  /// <host> is the 32-hex-digit machine id from systemPath("/etc/machine-id"),
  /// else from systemPath("/var/lib/dbus/machine-id"), else the host name
  /// reduced to [A-Za-z0-9._-], else "localhost".
  static std::string domainFilePath();

  /// The identifier used for the current host in domainFilePath().
  static std::string currentHostIdentifier();

  const std::string& filePath() const { return filePath_; }

  /// The value under key as last synchronized plus this process's own
  /// pending sets; absent when none. The first call before any synchronize()
  /// reads the file.
  std::optional<Value> copyValue(std::string_view key);

  /// The value under `key` as the file holds it now, with only what `below`
  /// asks for built inside it: for a reader that needs a few fields of a
  /// large value, once. The file is found, checked and read as synchronize()
  /// reads it, and refused or moved aside alike; what it reads is not kept,
  /// and pending changes are neither seen nor written. Absent when the key
  /// is absent or the file could not be read (*failure, when given, then
  /// says why; empty when there is no file).
  std::optional<Value> readSelectedValue(std::string_view key, const PlistSelection& below,
                                         std::string* failure = nullptr);

  /// True when the domain as last read or synchronized holds `key`
  /// (pending changes not counted); reads the file when nothing is read.
  bool storedContains(std::string_view key);

  /// Sets (or with nullopt removes) a key; takes effect in the file at the
  /// next synchronize().
  void setValue(std::string_view key, std::optional<Value> value);

  /// A change to the domain's content, made at the next synchronize() to
  /// the content as re-read under the lock, after the changes handed over
  /// before it. It returns true when it changed anything. Until a
  /// synchronize writes, each attempt applies it again to a fresh re-read,
  /// so it must be a function of what it is given (and of what it captured).
  using Update = std::function<bool(Dictionary& content)>;
  void updateValues(Update update);

  /// Takes an exclusive flock on the sidecar lock file, re-reads the file,
  /// applies this process's pending changes, writes atomically if anything
  /// changed, releases. False on failure (logged once); pending changes are
  /// then kept for the next attempt. Without the lock (a process that may
  /// not take it) it still re-reads, and fails only when it has something
  /// to write. With nothing pending, and the file and its journal as last
  /// read (their attributes tell), it takes no lock and reads nothing.
  bool synchronize();

  /// Appends `edit` to the store's journal (made when there is none), once
  /// the journal's last record this object appended is on the disk (so one
  /// run's record is flushed before the next is written); its own flush is
  /// done in the background (waitForJournalFlush()). Pending changes are
  /// written first, so the edit comes after them. When the flush of the
  /// record before failed (logged once), the file is first written whole
  /// with the journal taken in, so that record is on the disk before this
  /// one is written. False on failure (logged once): the edit is then not
  /// kept.
  bool appendToJournal(const JournalEdit& edit);
  /// Returns once what this object appended to the journal is on the disk:
  /// true then, false when it may not be (its flush failed and the file
  /// could not be written whole in its place; each later synchronize(),
  /// append or wait tries that write again).
  bool waitForJournalFlush();
  /// synchronize(), writing the file also when nothing is pending but the
  /// journal holds changes the file does not: so the journal's changes are
  /// taken in once, by one write.
  bool foldJournal();

  /// Why the content as last read is unknown: the file was refused, could
  /// not be read, or memory ran out. Absent when the content is the file's,
  /// or there is no file.
  std::optional<std::string> readFailure();

  /// True while changes handed over have not reached the file.
  bool hasPendingChanges();

  /// Forgets the domain as last read, keeping this process's pending
  /// changes: for a long-lived process that reads it seldom (the daemon
  /// between passes), which need not hold a copy of every job meanwhile.
  /// The next read or synchronize() reads the file again.
  void releaseReadContent();
  /// Lets go of the files that this store's writes replaced. Freeing a
  /// replaced file's blocks happens at its last close, and where the file
  /// system discards freed blocks it costs about as much as the write
  /// itself: so the store keeps the last kKeptReplacedFiles of them open
  /// (handing older ones over in synchronize()) until a caller, such as one
  /// that has just started a job, calls this; they are then closed on a
  /// worker thread (closeInBackground()), so that neither that caller nor
  /// the disk's flushes of the next write wait for them.
  void releaseReplacedFiles();

  static constexpr size_t kKeptReplacedFiles = 2;

 private:
  /// One change not yet written: a whole key (update null) or an update.
  struct PendingChange {
    std::string key;
    std::optional<Value> value;
    Update update;
  };
  using PendingChanges = std::vector<PendingChange>;

  /// What tells one version of the domain file from another.
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    struct timespec changed = {};

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp& other) const;
  };

  /// The file whose content is in stored_, held open (see above).
  struct KnownFile {
    UniqueFd fd;
    FileStamp stamp;
  };

  void rebind(std::string filePath);
  void forgetStored();
  void keepReplaced(std::optional<KnownFile>* file);
  bool synchronizeLocked(bool fold = false);
  bool synchronizeContentLocked(bool fold);
  /// Whether the file and its journal are as this object last read them,
  /// by their attributes alone, taken without the lock: a writer replaces
  /// the file or appends to the journal (or replaces it), and each shows in
  /// them, so a re-read with nothing pending would find nothing new (nor
  /// does the lock file bear the mark of a writer that died mid-save).
  bool unchangedSinceReadLocked() const;
  bool journalRecordsDurableLocked();
  void loadLocked();
  void report(const std::string& failure);
  bool applyPending(Dictionary* content, bool moveValues, std::vector<size_t>* moved = nullptr);
  void restorePending(const std::vector<size_t>& moved, const Dictionary& content);

  std::mutex mutex_;
  std::string filePath_;
  bool loaded_ = false;
  Dictionary stored_;    ///< the file's content as last read or written
  std::optional<KnownFile> known_;  ///< the file stored_ came from, when it still may be current
  std::optional<JournalApplied> journal_;  ///< the journal applied to stored_, when there was one
  BackgroundFlush journalFlush_;  ///< of the last record this object appended
  bool journalNotDurable_ = false;  ///< a record's flush failed; the next write takes it in
  PendingChanges pending_;  ///< changes since the last successful synchronize, in order
  std::vector<UniqueFd> replaced_;  ///< see releaseReplacedFiles(), oldest first
  std::optional<std::string> readFailure_;  ///< see readFailure()
  std::string lastReported_;      ///< the failure last logged, until a success
  bool leftoversChecked_ = false;  ///< writers' leftovers looked for already
};

}  // namespace tolvern
