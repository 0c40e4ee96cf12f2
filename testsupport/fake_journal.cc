/*
 * Plays journald's side of its native protocol and sets up the standard error stream that
 * JOURNAL_STREAM describes. A thread polls a datagram socket, parses what arrives, either the
 * datagram itself or a sealed memory file passed with it, and appends it to a list under a mutex;
 * entries() waits on that list. An eventfd ends the thread. ScopedJournalStream is independent of
 * the socket: it swaps standard error for a pipe and sets the variable to match or not, until it
 * is destroyed.
 */
#include "testsupport/fake_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/fd_io.h"

namespace tolvern::testing {

// Gives the first match; a repeated name shows up in count().
std::optional<std::string> ReceivedJournalEntry::field(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

int ReceivedJournalEntry::count(std::string_view name) const {
  int n = 0;
  for (const Field& f : fields) n += f.name == name;
  return n;
}

bool ReceivedJournalEntry::binary(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return f.binary;
  return false;
}

ReceivedJournalEntry parseJournalEntry(std::string_view data) {
  ReceivedJournalEntry entry;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find_first_of("=\n", at);
    // An entry cut short keeps the fields read so far, but is marked as not well formed.
    if (end == std::string_view::npos) {
      entry.wellFormed = false;
      break;
    }
    ReceivedJournalEntry::Field field{std::string(data.substr(at, end - at)), "", false};
    if (data[end] == '=') {
      size_t lineEnd = data.find('\n', end + 1);
      if (lineEnd == std::string_view::npos) {
        entry.wellFormed = false;
        break;
      }
      field.value = data.substr(end + 1, lineEnd - end - 1);
      at = lineEnd + 1;
    } else {
      if (data.size() - end - 1 < 8) {
        entry.wellFormed = false;
        break;
      }
      // The length is little-endian, eight bytes after the name's newline. For the name M and the
      // value "a\nb", end is 1, the length 3 fills bytes 2 to 9, the value starts at 10, its
      // closing newline is at 13 and the next field begins at 14.
      uint64_t length = 0;
      for (int byte = 0; byte < 8; ++byte)
        length |= static_cast<uint64_t>(static_cast<unsigned char>(data[end + 1 + byte])) << (8 * byte);
      size_t valueStart = end + 9;
      // Compared by subtraction because valueStart + length could wrap for a huge length. The
      // first test keeps the second subtraction from going below zero, and the second makes sure
      // there is a byte for the closing newline.
      if (length > data.size() - valueStart || data.size() - valueStart - length < 1 ||
          data[valueStart + length] != '\n') {
        entry.wellFormed = false;
        break;
      }
      field.value = data.substr(valueStart, length);
      field.binary = true;
      at = valueStart + length + 1;
    }
    entry.fields.push_back(std::move(field));
  }
  return entry;
}

FakeJournal::FakeJournal(std::string socketPath) : path_(std::move(socketPath)) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  // A socket file left at this path would make bind() fail.
  unlink(path_.c_str());
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Equal is too long as well: the terminating null needs a byte.
  if (path_.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    return;
  // Reachable by the tool's processes whoever they run as.
  chmod(path_.c_str(), 0666);
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  if (!stop_) return;
  // Set before the thread starts, because receive() reads it. After an earlier return there is
  // neither socket nor thread, and the destructor skips both.
  socket_ = std::move(fd);
  receiver_ = std::thread([this] { receive(); });
}

FakeJournal::~FakeJournal() {
  if (receiver_.joinable()) {
    uint64_t one = 1;
    writeAll(stop_.get(), &one, sizeof one);
    receiver_.join();
  }
  if (socket_) unlink(path_.c_str());
}

// May return fewer than atLeast entries once the time is up. The result is a copy, so the caller
// can read it while the thread goes on adding.
std::vector<ReceivedJournalEntry> FakeJournal::entries(size_t atLeast, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, std::chrono::duration<double>(seconds),
                    [&] { return entries_.size() >= atLeast; });
  return entries_;
}

void FakeJournal::receive() {
  struct pollfd p[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents) receiveWaiting();
  }
}

void FakeJournal::receiveWaiting() {
  std::string buffer(1 << 20, '\0');
  for (;;) {
    struct iovec data = {buffer.data(), buffer.size()};
    // The union gives the byte buffer the alignment of a cmsghdr.
    union {
      struct cmsghdr header;
      char space[CMSG_SPACE(sizeof(int))];
    } control;
    // Built anew for each datagram, since recvmsg() overwrites the control length.
    struct msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = &control;
    message.msg_controllen = sizeof control.space;
    ssize_t n = recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
    // The socket is non-blocking, so this is also the normal way out once the queue is empty.
    if (n < 0) return;
    ReceivedJournalEntry entry;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd;
      memcpy(&fd, CMSG_DATA(header), sizeof fd);
      UniqueFd file(fd);
      // journald takes only a file that can no longer change.
      int seals = fcntl(file.get(), F_GET_SEALS);
      const int needed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
      std::string content;
      if (seals >= 0 && (seals & needed) == needed) {
        // The offset is shared with the sender's descriptor, which may stand at the end after
        // writing.
        lseek(file.get(), 0, SEEK_SET);
        content = readToEnd(file.get());
      }
      entry = parseJournalEntry(content);
      entry.inMemoryFile = true;
      // Empty content would parse as an entry without fields, so it is ruled out here; this also
      // catches a file without the needed seals. The datagram that carries the file must itself be
      // empty.
      entry.wellFormed = entry.wellFormed && !content.empty() && n == 0;
    } else {
      entry = parseJournalEntry(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    arrived_.notify_all();
  }
}

// Device and inode in decimal, the form of JOURNAL_STREAM: device 12 and inode 345 give "12:345".
std::string journalStreamValue(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

ScopedJournalStream::ScopedJournalStream(Names names) {
  if (const char* stream = getenv("JOURNAL_STREAM")) savedStream_ = stream;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  readEnd_.reset(fds[0]);
  // Lets takeOutput() stop at an empty pipe instead of waiting for more.
  fcntl(readEnd_.get(), F_SETFL, O_NONBLOCK);
  // The copy gets a number from 3 up, so it cannot land on a standard stream that happens to be
  // closed.
  savedStandardError_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  if (names == Names::kNothing) {
    unsetenv("JOURNAL_STREAM");
  } else if (names == Names::kStandardError) {
    setenv("JOURNAL_STREAM", journalStreamValue(STDERR_FILENO).c_str(), 1);
  } else {
    // A well-formed value that names another file than standard error.
    UniqueFd other(open("/dev/null", O_RDONLY | O_CLOEXEC));
    setenv("JOURNAL_STREAM", journalStreamValue(other.get()).c_str(), 1);
  }
}

ScopedJournalStream::~ScopedJournalStream() {
  // Skipped when the constructor got no pipe, as standard error was not replaced then.
  if (savedStandardError_) dup2(savedStandardError_.get(), STDERR_FILENO);
  if (savedStream_) {
    setenv("JOURNAL_STREAM", savedStream_->c_str(), 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
}

// Takes the text out of the pipe, so a second call returns just what was written since.
std::string ScopedJournalStream::takeOutput() {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(readEnd_.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace tolvern::testing
