// The journal's native protocol, for a process whose standard error systemd
// connected to the journal.
//
// Under systemd a service's standard error is a stream into journald, and
// JOURNAL_STREAM names it ("DEV:INODE"). A line written there arrives as
// plain text at one priority; an entry sent to journald's socket instead
// carries its priority and fields of its own. An entry is one datagram of
// fields, each "NAME=value\n", or, for a value that holds a newline,
// "NAME\n" followed by the value's length as a 64-bit little-endian number,
// the value and "\n". An entry too big for one datagram travels in a sealed
// memory file whose descriptor the datagram carries instead.
#pragma once

#include <sys/socket.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tolvern {

/// journald's socket for native entries, as a fixed path (under the
/// system root, see paths.h).
inline constexpr const char kJournalSocketPath[] = "/run/systemd/journal/socket";

struct JournalField {
  std::string_view name;   ///< upper-case letters, digits and '_'; not starting with '_'
  std::string_view value;  ///< any bytes
};

/// The entry of `fields` in the native form described above.
std::string journalEntry(std::span<const JournalField> fields);

/// True when JOURNAL_STREAM names the file open on `fd`: "DEV:INODE" in
/// decimal, equal to its st_dev and st_ino. The variable is read with
/// secure_getenv, so a set-user-ID run started by an ordinary user never
/// takes it. A child whose `fd` went elsewhere (a job's log file) inherits
/// the variable but no longer matches.
bool fdIsJournalStream(int fd);

/// A socket that sends entries to journald. Not thread-safe: the log holds
/// its lock around it.
class JournalSender {
 public:
  /// Sends `entry` (journalEntry's form) to the socket at `socketPath`: in
  /// one datagram, or in a sealed memory file when it is too big for one. A
  /// socket whose queue is full is waited for at most `patienceMs`. False
  /// when the entry was not taken (no journal there, the wait ran out, any
  /// other error).
  bool send(const std::string& socketPath, std::string_view entry, int patienceMs);

 private:
  bool sendMessage(const struct msghdr& message, int patienceMs, int* error);

  UniqueFd socket_;
};

}  // namespace tolvern
