/*
 * Replaces small files whole and reads them back with limits. The path version splits off the
 * directory, opens it and hands over to the version that works on a directory descriptor, so the
 * temporary file and the rename stay in that one directory even if its path changes meanwhile.
 * Failures before the rename remove the temporary file and report errno's text.
 */
#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// Reads errno, so it must run before another call can change it.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string temporarySuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[10];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // O_EXCL gives uniqueness; the randomness only avoids collisions.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(rand());
  }
  std::string s;
  // sizeof counts the closing zero, hence the minus one: byte 37 gives 37 % 36 = 1, the letter b.
  for (unsigned char b : bytes) s += kAlphabet[b % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                         std::string* error) {
  // "/etc/a" splits into "/etc" and "a", "/a" into "/" and "a", and a bare "a" is placed in ".".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    setError(error, errnoText(dir));
    return false;
  }
  return writeFileAtomicallyAt(dirFd.get(), dir, name, content, mode, true, error);
}

bool writeFileAtomicallyAt(int dirFd, const std::string& dir, const std::string& name,
                           std::string_view content, mode_t mode, bool sync, std::string* error) {
  const std::string path = (dir == "/" ? "" : dir) + "/" + name;
  std::string temporary;
  UniqueFd fd;
  // Only a name already taken is worth another try; other errors end the loop at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temporary = "." + name + ".tmp-" + temporarySuffix();
    fd.reset(openat(dirFd, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    setError(error, errnoText("cannot create a temporary file in " + dir));
    return false;
  }
  // The error text is built before unlinkat, which could overwrite errno.
  auto fail = [&](const std::string& what) {
    setError(error, errnoText(what));
    unlinkat(dirFd, temporary.c_str(), 0);
    return false;
  };
  if (geteuid() == 0 && fchown(fd.get(), 0, 0) != 0) return fail("cannot give " + path + " to root");
  // The file is created with 0600 and gets its final mode only after its owner is set.
  if (fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of " + path);
  if (!writeAll(fd.get(), content)) return fail("cannot write " + path);
  // The content reaches the disk before the name points to it, so a power cut cannot leave the
  // name on an unwritten file.
  if (sync && fsync(fd.get()) != 0) return fail("cannot sync " + path);
  if (renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0)
    return fail("cannot rename the new " + path + " into place");
  // The result is not checked: the new file is already in place, and false would mean an untouched
  // target.
  if (sync) fsync(dirFd);
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path, std::string* error,
                                         size_t maximumBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    setError(error, errnoText(path));
    return std::nullopt;
  }
  struct stat st;
  // The type and size are checked on the open descriptor, so they belong to the file that is then
  // read.
  if (fstat(fd.get(), &st) != 0) {
    setError(error, errnoText(path));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    setError(error, path + ": not a regular file");
    return std::nullopt;
  }
  if (static_cast<size_t>(st.st_size) > maximumBytes) {
    setError(error, path + ": too large");
    return std::nullopt;
  }
  return readToEnd(fd.get());
}

}  // namespace tolvern
