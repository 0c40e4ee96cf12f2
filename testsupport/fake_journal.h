// Stand-ins for what systemd gives a service that logs to the journal:
// journald's native socket (a datagram socket bound at a path of the test's,
// normally the test root's /run/systemd/journal/socket) whose entries a test
// reads back field by field, and a standard error that JOURNAL_STREAM names.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace tolvern::testing {

/// One entry as the journal received it.
struct ReceivedJournalEntry {
  struct Field {
    std::string name;
    std::string value;
    bool binary = false;  ///< sent in the length-prefixed form
  };
  std::vector<Field> fields;  ///< in the order sent
  bool inMemoryFile = false;  ///< came as a sealed memory file's descriptor
  bool wellFormed = true;     ///< false when the datagram did not parse

  /// The value of the first field `name`; absent when there is none.
  std::optional<std::string> field(std::string_view name) const;
  /// How many fields are named `name`.
  int count(std::string_view name) const;
  /// Whether the field `name` came in the length-prefixed form.
  bool binary(std::string_view name) const;
};

/// Parses one entry of the native protocol (journal.h).
ReceivedJournalEntry parseJournalEntry(std::string_view data);

/// Receives on a thread of its own from the start, as journald would, so a
/// sender never finds the socket's queue full.
class FakeJournal {
 public:
  /// Binds a datagram socket at `socketPath` (its folders made).
  explicit FakeJournal(std::string socketPath);
  ~FakeJournal();
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  bool bound() const { return socket_.valid(); }
  const std::string& path() const { return path_; }

  /// Every entry received so far, after waiting up to `seconds` for there
  /// to be at least `atLeast` in all.
  std::vector<ReceivedJournalEntry> entries(size_t atLeast = 0, double seconds = 0);

 private:
  void receive();
  void receiveWaiting();

  std::string path_;
  UniqueFd socket_;
  UniqueFd stop_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedJournalEntry> entries_;
  std::thread receiver_;
};

/// For its lifetime, this process's standard error is a pipe whose other end
/// the object reads, and JOURNAL_STREAM names it, as for a service of
/// systemd's; or names another file, as for a job whose standard error went
/// to its log; or is unset.
class ScopedJournalStream {
 public:
  enum class Names { kStandardError, kAnotherFile, kNothing };
  explicit ScopedJournalStream(Names names = Names::kStandardError);
  ~ScopedJournalStream();
  ScopedJournalStream(const ScopedJournalStream&) = delete;
  ScopedJournalStream& operator=(const ScopedJournalStream&) = delete;

  /// What reached standard error since the last call.
  std::string takeOutput();

 private:
  UniqueFd savedStandardError_;
  UniqueFd readEnd_;
  std::optional<std::string> savedStream_;
};

/// "DEV:INODE" of the file open on `fd`, as JOURNAL_STREAM names it.
std::string journalStreamValue(int fd);

}  // namespace tolvern::testing
