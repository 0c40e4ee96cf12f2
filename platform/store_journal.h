// The store's journal: small changes to a preferences domain kept in a file
// beside it ("<file>.journal") until a write of the whole file takes them
// in. A change that must be durable at once (the record of a job's run: its
// new dates, its history entries) is one append and one flush there, where
// it would otherwise be a rewrite of the whole store; every reader of the
// store applies the journal's changes on top of the file, so each sees it
// as soon as it is appended.
//
// Format: one line a record, its fields separated by tabs, the last one the
// CRC-32 of everything before the tab that precedes it, as 8 lowercase hex
// digits:
//   journal <id> <crc>         the first line: 16 hex digits naming this file
//   edit <change> <crc>        a JournalEdit as an XML property list,
//                              percent-escaped (%, tab, line ends, control
//                              bytes)
// A record torn by a crash or a full disk fails its checksum and is skipped,
// never taken as whole (only its line end can be missing from a record that
// passes); a writer starts a new line when the file does not end with one.
//
// Folding: whoever writes the whole store writes it with every change of the
// journal applied and notes in it (kJournalFoldedKey) the journal's id and
// the offset up to which it took the journal in. Readers apply only what
// lies past that offset of that journal, so a change is never applied twice,
// even when the writer died between its write and anything after. A journal
// grown large is replaced by an empty one (a new id) after a write of the
// store; the store names the old one, so none of the new one's changes is
// taken for folded.
//
// Files: the journal is opened with O_NOFOLLOW and O_CLOEXEC and refused
// unless it is a regular file with one link, not writable by group or
// others, and owned by root (or, in a process that is not root, by its own
// user); it is made 0644 (root's when made by root).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/value.h"

namespace tolvern {

/// The store's key for what of the journal it holds: "<id>:<offset>".
inline constexpr char kJournalFoldedKey[] = "Journal folded";

/// A change the journal can keep: values appended to arrays, keys set or
/// removed in the dictionary entry of an array that has a given "id", and
/// entries set in a dictionary.
struct JournalEdit {
  /// Values appended to the array under each key (made when absent; a key
  /// that holds anything but an array is left as it is).
  std::vector<std::pair<std::string, Array>> appends;
  /// In the array under `key`, the first dictionary whose "id" is the
  /// string `id` gets `set` and loses `removed`; nothing happens when there
  /// is none (another writer removed it).
  struct EntryChange {
    std::string key;
    std::string id;
    Dictionary set;
    std::vector<std::string> removed;
    bool operator==(const EntryChange&) const = default;
  };
  std::vector<EntryChange> entryChanges;
  /// In the dictionary under `key` (made when absent or not a dictionary),
  /// `entry` is set to `value`.
  struct DictionarySet {
    std::string key;
    std::string entry;
    Value value;
    bool operator==(const DictionarySet&) const = default;
  };
  std::vector<DictionarySet> dictionarySets;

  bool empty() const { return appends.empty() && entryChanges.empty() && dictionarySets.empty(); }
  /// Applies the change to a domain's content; true when anything changed.
  bool applyTo(Dictionary& content) const;
  bool operator==(const JournalEdit&) const = default;
};

/// The journal's first line, naming it `id`.
std::string formatJournalHeader(uint64_t id);
/// The record of `edit`, ending in '\n'; empty when it cannot be written
/// (memory ran out).
std::string formatJournalRecord(const JournalEdit& edit);

/// What a journal's text holds.
struct JournalText {
  std::optional<std::string> id;  ///< from the first line, when read from the start and whole
  std::vector<JournalEdit> edits;  ///< the whole records, in order
  size_t skipped = 0;              ///< lines that failed their checksum or did not parse
};

/// The records of `text`; with `fromStart`, its first line is the header.
JournalText parseJournal(std::string_view text, bool fromStart);

/// The mark a store written with the journal `id` taken in up to `offset`
/// holds under kJournalFoldedKey, and back.
std::string journalMark(const std::string& id, off_t offset);
bool parseJournalMark(const Value& mark, std::string* id, off_t* offset);

/// What of a journal a store's content holds: the journal file, its id,
/// the offset up to which its records are applied, and how many of those
/// the store's file does not hold yet.
struct JournalApplied {
  dev_t device = 0;
  ino_t inode = 0;
  std::string id;
  off_t applied = 0;
  size_t unfolded = 0;

  bool isFile(const struct stat& st) const { return device == st.st_dev && inode == st.st_ino; }
};

/// The journal file beside a store, in the store's directory `dirFd`.
class StoreJournalFile {
 public:
  /// The journal of the store `storeName`: "<storeName>.journal".
  static std::string nameFor(const std::string& storeName) { return storeName + ".journal"; }

  /// A journal opened for reading; `fd` empty when there is none.
  struct Opened {
    UniqueFd fd;
    struct stat st = {};
  };
  /// Opens the journal for reading. False with *error when it is there but
  /// refused or cannot be opened; true with an empty fd when there is none.
  static bool openForReading(int dirFd, const std::string& name, Opened* out, std::string* error);

  /// The journal's bytes from `from` to its end (at most kLargestRead
  /// bytes in all); false with *error.
  static bool readFrom(int fd, off_t from, std::string* text, std::string* error);

  /// Appends `record` with one write() (after a line end when the file does
  /// not end with one), making the journal when there is none. Only under
  /// the store's lock. *flush gets an fd of the journal for its flush,
  /// *before the journal's attributes before the write and *end its size
  /// after it.
  static bool append(int dirFd, const std::string& name, std::string_view record, UniqueFd* flush,
                     struct stat* before, off_t* end, std::string* error);

  /// Replaces the journal by an empty one of a new id, durably (the
  /// directory flushed too). Only under the store's lock.
  static bool replaceWithEmpty(int dirFd, const std::string& name, std::string* error);

  /// Applies to *content the records of the journal `opened` that it does
  /// not hold yet: past `state` when it is of this journal file (content
  /// holds the file and the journal up to there), else past the mark the
  /// content holds (content is as the store's file holds it). *state then
  /// says what content holds. False with *error when the journal cannot
  /// be read (content is then as it was).
  static bool applyTo(const Opened& opened, Dictionary* content,
                      std::optional<JournalApplied>* state, std::string* error);

  /// A journal larger than this is refused (none of ours grows so).
  static constexpr off_t kLargestRead = 64 * 1024 * 1024;
  /// A journal past this size is replaced once a write of the store has
  /// taken it in.
  static constexpr off_t kReplaceAbove = 256 * 1024;
};

}  // namespace tolvern
