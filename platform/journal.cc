/*
 * Packs fields into the journal's native entry form and sends the result to a datagram socket by
 * path. A send first tries the whole entry as one datagram; if the kernel finds it too big, the
 * same message header is used again to pass the descriptor of a memory file. Both tries run
 * through one retry loop, and the errno it hands back decides whether the second is made.
 */
#include "platform/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>

#include <charconv>
#include <cstddef>
#include <cstdint>

#include "platform/fd_io.h"

namespace tolvern {
namespace {

// A full queue is tried again after this pause until the patience runs out
// (an unconnected datagram socket cannot be polled for the peer's room).
constexpr int kFullQueuePauseMs = 10;

// Takes only text that is a decimal number from end to end: from_chars accepts no leading space or
// '+', the end check refuses "12 ", and a number too big for the type comes back in `error`.
bool parseNumber(std::string_view text, unsigned long long* value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

bool socketAddress(const std::string& path, struct sockaddr_un* address, socklen_t* length) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path needs room for its terminating zero, hence >=. The memset above supplies that zero,
  // and the length below counts it.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

long millisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s it is 1000 -
  // 800 = 200.
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

}  // namespace

std::string journalEntry(std::span<const JournalField> fields) {
  std::string entry;
  for (const JournalField& field : fields) {
    entry.append(field.name);
    if (field.value.find('\n') == std::string_view::npos) {
      entry += '=';
      entry.append(field.value);
    } else {
      entry += '\n';
      uint64_t length = field.value.size();
      // Shifting puts the low byte first on a machine of any byte order: a length of 300 becomes
      // 2C 01 and six zero bytes.
      for (int byte = 0; byte < 8; ++byte) entry += static_cast<char>((length >> (8 * byte)) & 0xFF);
      entry.append(field.value);
    }
    entry += '\n';
  }
  return entry;
}

bool fdIsJournalStream(int fd) {
  const char* stream = secure_getenv("JOURNAL_STREAM");
  if (!stream) return false;
  std::string_view text(stream);
  size_t colon = text.find(':');
  unsigned long long device = 0, inode = 0;
  // Only the first colon splits the text, so a second one lands in the inode's part, where
  // parseNumber refuses it.
  if (colon == std::string_view::npos || !parseNumber(text.substr(0, colon), &device) ||
      !parseNumber(text.substr(colon + 1), &inode))
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool JournalSender::send(const std::string& socketPath, std::string_view entry, int patienceMs) {
  struct sockaddr_un address;
  socklen_t length;
  if (!socketAddress(socketPath, &address, &length)) return false;
  // Opened once and never connected: each message carries the address, so a journal started again
  // at the same path is reached without a new socket.
  if (!socket_) socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return false;
  struct iovec data = {const_cast<char*>(entry.data()), entry.size()};
  struct msghdr message = {};
  message.msg_name = &address;
  message.msg_namelen = length;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  int error = 0;
  if (sendMessage(message, patienceMs, &error)) return true;
  // A queue that stayed full ends here with EAGAIN, so the patience is not spent again on a memory
  // file.
  if (error != EMSGSIZE && error != ENOBUFS) return false;

  // Too big for one datagram: the entry goes in a sealed memory file, and
  // the datagram carries only its descriptor.
  UniqueFd file(memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The seals must follow the last write, because F_SEAL_WRITE forbids any more; F_SEAL_SEAL then
  // fixes the set of seals.
  if (!file || !writeAll(file.get(), entry) ||
      fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return false;
  // The union gives the bytes the alignment of a cmsghdr, which a plain char array does not
  // promise.
  union {
    struct cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  message.msg_iov = nullptr;
  message.msg_iovlen = 0;
  message.msg_control = &control;
  message.msg_controllen = sizeof control.space;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = file.get();
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // The message in flight keeps the open file alive, so our descriptor may be closed on return,
  // before the entry is read.
  return sendMessage(message, patienceMs, &error);
}

bool JournalSender::sendMessage(const struct msghdr& message, int patienceMs, int* error) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    *error = errno;
    if (*error == EINTR) continue;
    if (*error != EAGAIN && *error != EWOULDBLOCK) return false;
    // Checked after a failed try, so a patience of 0 still tries once. The pause is not shortened
    // to the time left: with a patience of 100, a try at 95 ms is followed by one at about 105.
    if (millisecondsSince(start) >= patienceMs) return false;
    poll(nullptr, 0, kFullQueuePauseMs);
  }
}

}  // namespace tolvern
