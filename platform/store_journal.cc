/*
 * Turns small edits of a store into checksummed lines of text, appends them to a file, and later
 * reads them back and applies them to the store's content. On the way out, formatJournalRecord()
 * makes an edit a property list, escapes it and adds the checksum, and append() writes the
 * finished line. On the way in, StoreJournalFile::applyTo() works out how far the content already
 * reaches into the journal, reads from there, has parseJournal() rebuild the edits and applies
 * them in file order. A journal already in place is opened through openChecked(); a new one is
 * built under a temporary name and renamed.
 */
#include "platform/store_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>

#include "platform/checked_directory.h"
#include "platform/checksummed_line.h"
#include "platform/plist_xml.h"

namespace tolvern {
namespace {

// These words are the file format. editValue() writes the keys and editFromValue() looks them up,
// so renaming one changes how records already in a journal are read.
constexpr std::string_view kHeaderWord = "journal";
constexpr std::string_view kEditWord = "edit";
constexpr char kAppendKey[] = "append";
constexpr char kEntriesKey[] = "entries";
constexpr char kEntryKeyKey[] = "key";
constexpr char kEntryIdKey[] = "id";
constexpr char kEntrySetKey[] = "set";
constexpr char kEntryRemoveKey[] = "remove";
constexpr char kSetsKey[] = "sets";

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// ---- Lines -----------------------------------------------------------------

// The two fields of a line whose checksum holds: its word and its content.
std::optional<std::pair<std::string_view, std::string_view>> checkedLine(std::string_view line) {
  const std::optional<std::string_view> body = checkedBody(line);
  if (!body) return std::nullopt;
  const size_t tab = body->find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair(body->substr(0, tab), body->substr(tab + 1));
}

// ---- Edits as values -------------------------------------------------------

Value editValue(const JournalEdit& edit) {
  Dictionary appends;
  for (const auto& [key, values] : edit.appends) appends.set(key, Value(values));
  Array entries;
  for (const JournalEdit::EntryChange& change : edit.entryChanges) {
    Array removed;
    for (const std::string& key : change.removed) removed.emplace_back(key);
    entries.emplace_back(Dictionary{{kEntryKeyKey, change.key},
                                    {kEntryIdKey, change.id},
                                    {kEntrySetKey, change.set},
                                    {kEntryRemoveKey, std::move(removed)}});
  }
  Dictionary sets;
  for (const JournalEdit::DictionarySet& set : edit.dictionarySets) {
    // Sets are grouped by dictionary: (A, x, 1) and (A, y, 2) become A: {x: 1, y: 2}. Where an
    // entry is set twice the later value stays, as it would if both were applied in order.
    Value* entries = sets.find(set.key);
    if (!entries) {
      sets.set(set.key, Dictionary{});
      entries = sets.find(set.key);
    }
    entries->dictionary().set(set.entry, set.value);
  }
  return Value(Dictionary{{kAppendKey, std::move(appends)},
                          {kEntriesKey, std::move(entries)},
                          {kSetsKey, std::move(sets)}});
}

const Value* typed(const Dictionary& d, const char* key, Value::Type type) {
  const Value* v = d.find(key);
  return v && v->type() == type ? v : nullptr;
}

// A misshapen append, entry change or member of "sets" rejects the whole edit, so parseJournal()
// counts the line as skipped instead of applying the rest of it.
std::optional<JournalEdit> editFromValue(const Value& value) {
  if (!value.isDictionary()) return std::nullopt;
  const Dictionary& d = value.dictionary();
  const Value* appends = typed(d, kAppendKey, Value::Type::Dictionary);
  const Value* entries = typed(d, kEntriesKey, Value::Type::Array);
  if (!appends || !entries) return std::nullopt;
  JournalEdit edit;
  for (const auto& [key, values] : appends->dictionary()) {
    if (!values.isArray()) return std::nullopt;
    edit.appends.emplace_back(key, values.array());
  }
  for (const Value& entry : entries->array()) {
    if (!entry.isDictionary()) return std::nullopt;
    const Dictionary& e = entry.dictionary();
    const Value* key = typed(e, kEntryKeyKey, Value::Type::String);
    const Value* id = typed(e, kEntryIdKey, Value::Type::String);
    const Value* set = typed(e, kEntrySetKey, Value::Type::Dictionary);
    const Value* removed = typed(e, kEntryRemoveKey, Value::Type::Array);
    if (!key || !id || !set || !removed) return std::nullopt;
    JournalEdit::EntryChange change{key->string(), id->string(), set->dictionary(), {}};
    for (const Value& name : removed->array()) {
      if (!name.isString()) return std::nullopt;
      change.removed.push_back(name.string());
    }
    edit.entryChanges.push_back(std::move(change));
  }
  // Unlike the other two parts, this one may be absent or of another type; the edit then has no
  // dictionary sets.
  if (const Value* sets = typed(d, kSetsKey, Value::Type::Dictionary)) {
    for (const auto& [key, entries] : sets->dictionary()) {
      if (!entries.isDictionary()) return std::nullopt;
      for (const auto& [entry, value] : entries.dictionary())
        edit.dictionarySets.push_back({key, entry, value});
    }
  }
  return edit;
}

// ---- Files -----------------------------------------------------------------

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write() that returns 0 sets no errno, and the caller builds its message from errno.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A store's mark is matched by id, so a new journal's id must differ from that of the one it
// replaces. GRND_NONBLOCK keeps a writer from waiting for the random pool early at boot; if the 8
// bytes do not come, the process id and clocks are mixed instead.
uint64_t newJournalID() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
            static_cast<uint64_t>(clock());
  return value;
}

// Opens `name` with `flags` and checks it; ENOENT leaves *missing set.
UniqueFd openChecked(int dirFd, const std::string& name, int flags, bool* missing,
                     std::string* error) {
  *missing = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO found under this name, which fstat() could
  // reveal only afterwards.
  UniqueFd fd(openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    *missing = errno == ENOENT;
    *error = name + ": " + describeOpenFailure(errno);
    return fd;
  }
  struct stat st;
  std::string why;
  // The checks look at the open descriptor, not at the name again, so they concern the very file
  // that is read or written later.
  if (fstat(fd.get(), &st) != 0) {
    *error = errnoText(name);
    return UniqueFd();
  }
  if (!isTrustedFile(st, &why)) {
    *error = name + ": refusing it: " + why;
    return UniqueFd();
  }
  return fd;
}

}  // namespace

// Entry changes come first and appends last, so an entry appended by this edit is not touched by
// its own entry changes. Setting a value that is already there does not count as a change. Appends
// have no such test: applying an edit twice would add its values twice, so the offsets kept by
// StoreJournalFile::applyTo() must be exact.
bool JournalEdit::applyTo(Dictionary& content) const {
  bool changed = false;
  for (const EntryChange& change : entryChanges) {
    Value* list = content.find(change.key);
    if (!list || !list->isArray()) continue;
    for (Value& entry : list->array()) {
      if (!entry.isDictionary()) continue;
      const Value* id = entry.dictionary().find("id");
      if (!id || !id->isString() || id->string() != change.id) continue;
      Dictionary& job = entry.dictionary();
      for (const auto& [key, value] : change.set) {
        const Value* current = job.find(key);
        if (current && *current == value) continue;
        job.set(key, value);
        changed = true;
      }
      // `|=` runs erase() even when something has changed already; `||` would skip the removals.
      for (const std::string& key : change.removed) changed |= job.erase(key);
      break;
    }
  }
  for (const DictionarySet& set : dictionarySets) {
    Value* entries = content.find(set.key);
    if (!entries || !entries->isDictionary()) {
      content.set(set.key, Dictionary{});
      entries = content.find(set.key);
    }
    const Value* now = entries->dictionary().find(set.entry);
    if (now && *now == set.value) continue;
    entries->dictionary().set(set.entry, set.value);
    changed = true;
  }
  for (const auto& [key, values] : appends) {
    // Tested before the array is made, so an empty append leaves no empty array behind.
    if (values.empty()) continue;
    Value* list = content.find(key);
    if (!list) {
      content.set(key, Array{});
      list = content.find(key);
    }
    if (!list->isArray()) continue;
    list->array().insert(list->array().end(), values.begin(), values.end());
    changed = true;
  }
  return changed;
}

std::string formatJournalHeader(uint64_t id) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return withChecksum(std::string(kHeaderWord) + '\t' + text);
}

// The XML is escaped before it goes into the line because parseJournal() splits at '\n'. Reading
// undoes the steps in reverse: checksum, escaping, XML.
std::string formatJournalRecord(const JournalEdit& edit) {
  try {
    return withChecksum(std::string(kEditWord) + '\t' + escapedField(writeXmlPropertyList(editValue(edit))));
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

// Bad lines are counted and passed over, so one torn record does not hide those after it. With
// `fromStart` false, as when reading on from an offset, a header line would count as skipped.
JournalText parseJournal(std::string_view text, bool fromStart) {
  JournalText result;
  bool first = fromStart;
  std::string payload;
  for (size_t start = 0; start < text.size();) {
    // A last line without its line end is taken on its checksum alone.
    const size_t newline = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    // Only the first line can be the header, even when that line is empty or damaged. A first line
    // that is a whole edit is still taken as an edit.
    const bool header = first;
    first = false;
    if (line.empty()) continue;
    const auto fields = checkedLine(line);
    if (!fields) {
      ++result.skipped;
      continue;
    }
    if (header && fields->first == kHeaderWord) {
      result.id = std::string(fields->second);
      continue;
    }
    Value value;
    std::optional<JournalEdit> edit;
    if (fields->first == kEditWord && unescapeField(fields->second, &payload) &&
        parseXmlPropertyList(payload, &value, nullptr))
      edit = editFromValue(value);
    if (edit) {
      result.edits.push_back(std::move(*edit));
    } else {
      ++result.skipped;
    }
  }
  return result;
}

std::string journalMark(const std::string& id, off_t offset) {
  return id + ":" + std::to_string(offset);
}

// Takes apart what journalMark() joined: "00000000000000ab:34" gives that id and 34. The outputs
// are written only on success.
bool parseJournalMark(const Value& mark, std::string* id, off_t* offset) {
  if (!mark.isString()) return false;
  const std::string& text = mark.string();
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars() stops at the first character that does not fit, so `ptr != end` refuses "34x". It
  // accepts a minus sign, hence the test for negatives.
  if (ec != std::errc() || ptr != end || begin == end || value < 0) return false;
  *id = text.substr(0, colon);
  *offset = static_cast<off_t>(value);
  return true;
}

bool StoreJournalFile::openForReading(int dirFd, const std::string& name, Opened* out,
                                      std::string* error) {
  bool missing = false;
  out->fd = openChecked(dirFd, name, O_RDONLY, &missing, error);
  if (!out->fd) {
    if (missing) error->clear();
    return missing;
  }
  if (fstat(out->fd.get(), &out->st) != 0) {
    *error = errnoText(name);
    out->fd.reset();
    return false;
  }
  if (out->st.st_size > kLargestRead) {
    *error = name + ": refusing it: it holds " + std::to_string(out->st.st_size) +
             " bytes, more than a journal of the store can";
    out->fd.reset();
    return false;
  }
  return true;
}

// Reads until pread() finds the end, not up to a size taken earlier, so records appended in the
// meantime are included.
bool StoreJournalFile::readFrom(int fd, off_t from, std::string* text, std::string* error) {
  text->clear();
  char buffer[16384];
  for (off_t at = from;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errnoText("cannot read the store's journal");
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    at += n;
    if (at > kLargestRead) {
      *error = "the store's journal grows past what it can hold";
      return false;
    }
  }
}

bool StoreJournalFile::applyTo(const Opened& opened, Dictionary* content,
                               std::optional<JournalApplied>* state, std::string* error) {
  const off_t size = opened.st.st_size;
  JournalApplied next;
  next.device = opened.st.st_dev;
  next.inode = opened.st.st_ino;
  off_t from = 0;
  if (*state && (*state)->isFile(opened.st)) {
    next.id = (*state)->id;
    next.unfolded = (*state)->unfolded;
    // Same file as last time, so reading goes on where that call stopped; min() keeps the start
    // within the file.
    from = std::min((*state)->applied, size);
  } else {
    // The first line names the journal; the store says up to where it
    // took in the journal of that name.
    char head[64];
    // A header takes 34 bytes (7 + 1 + 16 + 1 + 8 and the line end), so 64 hold it.
    ssize_t got;
    do {
      got = pread(opened.fd.get(), head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      *error = errnoText("cannot read the store's journal");
      return false;
    }
    const std::string_view headText(head, static_cast<size_t>(got));
    const size_t newline = headText.find('\n');
    if (newline != std::string_view::npos) {
      JournalText header = parseJournal(headText.substr(0, newline + 1), true);
      if (header.id) next.id = *header.id;
    }
    std::string markId;
    off_t markOffset = 0;
    const Value* mark = content->find(kJournalFoldedKey);
    // The mark counts only for the journal it names, and only if it lies within the file. With a
    // matching mark of 900 and a size of 1200, reading starts at byte 900; without a match the
    // journal is applied from byte 0, as a newly made one must be.
    if (mark && parseJournalMark(*mark, &markId, &markOffset) && !next.id.empty() &&
        markId == next.id && markOffset <= size)
      from = markOffset;
  }
  std::string text;
  // Reading comes before the first edit is applied, so a failure leaves both *content and *state
  // untouched.
  if (!readFrom(opened.fd.get(), from, &text, error)) return false;
  JournalText records = parseJournal(text, from == 0);
  for (const JournalEdit& edit : records.edits) edit.applyTo(*content);
  // Counts the bytes really read, skipped lines included, so a damaged line is not read again and
  // the result may exceed st_size if a writer has appended since.
  next.applied = from + static_cast<off_t>(text.size());
  next.unfolded += records.edits.size();
  *state = std::move(next);
  return true;
}

bool StoreJournalFile::append(int dirFd, const std::string& name, std::string_view record,
                              UniqueFd* flush, struct stat* before, off_t* end,
                              std::string* error) {
  bool missing = false;
  // Opened for reading too, because the last byte is looked at below.
  UniqueFd fd = openChecked(dirFd, name, O_RDWR | O_APPEND, &missing, error);
  if (!fd && missing) {
    if (!replaceWithEmpty(dirFd, name, error)) return false;
    fd = openChecked(dirFd, name, O_RDWR | O_APPEND, &missing, error);
  }
  if (!fd) return false;
  struct stat& st = *before;
  if (fstat(fd.get(), &st) != 0) {
    *error = errnoText(name);
    return false;
  }
  std::string text;
  char last = '\n';
  // Keeps the new record off the line of a torn one. With 100 bytes ending in a torn record and a
  // 50-byte record to add, 51 bytes are written and *end becomes 151.
  if (st.st_size > 0 && pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') text += '\n';
  text += record;
  // One write(): a reader never finds half of it (a crash may tear it;
  // its checksum then fails).
  ssize_t n;
  do {
    n = write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  // A short write is not continued as in writeAll(): the append fails, and the next one starts on
  // a new line.
  if (n != static_cast<ssize_t>(text.size())) {
    if (n >= 0) errno = ENOSPC;
    *error = errnoText("cannot append to " + name);
    return false;
  }
  *end = st.st_size + static_cast<off_t>(text.size());
  *flush = std::move(fd);
  return true;
}

bool StoreJournalFile::replaceWithEmpty(int dirFd, const std::string& name, std::string* error) {
  const std::string temporary = "." + name + ".new";
  // A leftover of an interrupted attempt would make O_EXCL fail.
  unlinkat(dirFd, temporary.c_str(), 0);
  UniqueFd fd(openat(dirFd, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  // The message is built before unlinkat(), which may change errno.
  auto fail = [&](const std::string& what) {
    *error = errnoText(what);
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  };
  if (!fd) return fail("cannot make the store's journal " + name);
  if (geteuid() == 0 && fchown(fd.get(), 0, 0) != 0) return fail("cannot give the journal to root");
  // The umask may have cut down the mode given to openat().
  if (fchmod(fd.get(), 0644) != 0) return fail("cannot set the journal's mode");
  // The header is flushed before the rename, so a crash cannot leave the journal's name on a file
  // whose header never reached the disk.
  if (!writeAll(fd.get(), formatJournalHeader(newJournalID())) || fdatasync(fd.get()) != 0)
    return fail("cannot write the store's journal");
  // The rename swaps the files in one step: whoever opens the name gets the old journal or the new
  // one, and descriptors already open keep reading the old.
  if (renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0)
    return fail("cannot put the store's journal in place");
  // What is appended to it counts only once its name is on the disk too.
  if (fsync(dirFd) != 0) {
    *error = errnoText("cannot flush the store's directory");
    return false;
  }
  return true;
}

}  // namespace tolvern
