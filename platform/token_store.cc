/*
 * Issues random tokens and keeps one small text file for each in a directory private to root,
 * named by the SHA-256 of the token, so the token itself is not written there. mint() sweeps old
 * records, draws a token and has store() write its record. verify() and revoke() hash the token
 * they are given, and readRecord() finds the file by that name and checks it; judge() then weighs
 * boot, expiry and user for verify(). Between calls the state lives in the directory, which each
 * operation opens and checks anew. Expiry times count from boot, so they mean something only
 * together with the boot id.
 */
#include "platform/token_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr size_t kMaxRecordSize = 4096;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Uses errno as it stands at the call, so it belongs right after the failure it describes.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

bool readSmallFile(int fd, std::string* content) {
  // One byte more than the limit, so that too long a file is noticed: 4096 bytes pass, while
  // reading a 4097th makes the function fail instead of returning a cut text.
  char buffer[kMaxRecordSize + 1];
  size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kMaxRecordSize) return false;
  content->assign(buffer, got);
  return true;
}

// The whole text must be one number that fits T: "", "12x" and a value too large for T all fail.
template <typename T>
bool parseNumber(std::string_view text, T* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// parseRecord() is the counterpart: it needs these keys, one space after each and a newline after
// every line, the last included. A new field needs a new bit there too.
std::string formatRecord(const std::string& digest, const TokenRecord& r) {
  return "token-sha256 " + digest + "\nuid " + std::to_string(r.uid) + "\npid " +
         std::to_string(r.pid) + "\nstart-time " + std::to_string(r.processStartTime) +
         "\nboot-id " + r.bootId + "\nexpires " + std::to_string(r.expiresBoottimeNs) + "\n";
}

// Parses the record text; every field must be present exactly as written.
bool parseRecord(std::string_view text, std::string* digest, TokenRecord* r) {
  // One bit for each known key; all six give 1 + 2 + 4 + 8 + 16 + 32 = 63. A record without
  // "expires" ends at 31 and is refused. Unknown keys set no bit and are passed over, and a
  // repeated key overwrites the earlier value.
  int seen = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // A last line without its newline means the text was cut off.
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    bool ok = true;
    if (key == "token-sha256") {
      digest->assign(value);
      // 32 bytes in hex. readRecord() later compares that many characters of this string, so a
      // shorter one must not get through.
      ok = value.size() == 64;
      seen |= 1;
    } else if (key == "uid") {
      ok = parseNumber(value, &r->uid);
      seen |= 2;
    } else if (key == "pid") {
      ok = parseNumber(value, &r->pid);
      seen |= 4;
    } else if (key == "start-time") {
      ok = parseNumber(value, &r->processStartTime);
      seen |= 8;
    } else if (key == "boot-id") {
      r->bootId.assign(value);
      seen |= 16;
    } else if (key == "expires") {
      ok = parseNumber(value, &r->expiresBoottimeNs);
      seen |= 32;
    }
    if (!ok) return false;
  }
  return seen == 63;
}

// A directory only root may enter or change.
bool isPrivateRootDirectory(const struct stat& st) {
  // 077 covers all group and other bits: 0700 passes, 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// A record file root wrote: regular, root's, one link, nobody else may write.
bool isTrustedRecordFile(const struct stat& st) {
  // Being readable by others is accepted, being writable is not: 0644 & 022 is 0, 0664 & 022 is
  // 020.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0 && st.st_size <= off_t(kMaxRecordSize);
}

UniqueFd openStoreDirectory(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // The checks look at the opened descriptor, and callers reach the entries through that same
  // descriptor, so a path that is swapped afterwards changes nothing for them.
  if (!fd || fstat(fd.get(), &st) != 0 || !isPrivateRootDirectory(st)) return UniqueFd();
  return fd;
}

// Creates the missing folders of `path`. Each one made is given to root's
// user and group, through a descriptor of it: a set-user-ID process keeps
// its caller's group, which new entries would otherwise get.
bool makeDirectoryChain(const std::string& path, std::string* error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Stops at each slash and at the end: "/a/b/c" yields "/a", "/a/b" and "/a/b/c". Starting at 1
    // skips the root directory.
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    mode_t mode = i == path.size() ? 0700 : 0755;
    if (mkdir(part.c_str(), mode) != 0) {
      // A folder already there keeps its owner and mode; store() checks the last one through
      // openStoreDirectory().
      if (errno == EEXIST) continue;
      setError(error, errnoText("cannot create " + part));
      return false;
    }
    UniqueFd made(open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mode is set again because mkdir subtracts the umask: with 077, a wanted 0755 would have
    // become 0700.
    if (!made || fchown(made.get(), 0, 0) != 0 || fchmod(made.get(), mode) != 0) {
      setError(error, errnoText("cannot give " + part + " to root"));
      return false;
    }
  }
  return true;
}

TokenVerdict judge(const TokenRecord& record, uid_t caller) {
  // The boot comes first, since an expiry time of another boot cannot be compared with the present
  // clock. A record is expired from the very nanosecond it names.
  if (record.bootId != currentBootId()) return TokenVerdict::kOtherBoot;
  if (record.expiresBoottimeNs <= boottimeNowNs()) return TokenVerdict::kExpired;
  if (record.uid != caller) return TokenVerdict::kOtherUser;
  return TokenVerdict::kValid;
}

// Reads the record of `token` from an open store; kValid here only means it
// was read and its digest matches.
TokenVerdict readRecord(int dirFd, const AuthToken& token, TokenRecord* record) {
  Sha256::Digest digest = Sha256::of(token.data(), token.size());
  std::string name = hexDigest(digest);
  // O_NONBLOCK keeps the open from hanging on a FIFO; what kind of file it is gets checked only
  // afterwards.
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? TokenVerdict::kUnknown : TokenVerdict::kUntrustedEntry;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !isTrustedRecordFile(st)) return TokenVerdict::kUntrustedEntry;
  std::string text, storedDigest;
  if (!readSmallFile(fd.get(), &text) || !parseRecord(text, &storedDigest, record))
    return TokenVerdict::kUntrustedEntry;
  // The digest inside must match the one in the name, so a record copied or renamed to another
  // token's name is refused.
  std::string expected = hexDigest(digest);
  if (!constantTimeEqual(storedDigest.data(), expected.data(), expected.size()))
    return TokenVerdict::kUntrustedEntry;
  return TokenVerdict::kValid;
}

}  // namespace

// A plain memset just before the object ends could be optimized away; explicit_bzero is not.
AuthToken::~AuthToken() { explicit_bzero(bytes_.data(), bytes_.size()); }

std::optional<AuthToken> AuthToken::generate(std::string* error) {
  AuthToken token;
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until the
  // token is full.
  while (got < token.size()) {
    ssize_t n = getrandom(token.data() + got, token.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setError(error, errnoText("getrandom"));
      return std::nullopt;
    }
    got += size_t(n);
  }
  return token;
}

// No length is passed: the caller must supply at least size() readable bytes.
AuthToken AuthToken::fromBytes(const unsigned char* bytes) {
  AuthToken token;
  memcpy(token.data(), bytes, token.size());
  return token;
}

std::string AuthToken::recordName() const { return hexDigest(Sha256::of(data(), size())); }

bool constantTimeEqual(const void* a, const void* b, size_t length) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  // Collects the differing bits of all bytes without an early exit, so the time taken does not
  // tell where the first difference is. The volatile reads keep the compiler from adding a
  // shortcut. Length 0 compares as equal.
  for (size_t i = 0; i < length; ++i) difference |= x[i] ^ y[i];
  return difference == 0;
}

const char* tokenVerdictText(TokenVerdict verdict) {
  switch (verdict) {
    case TokenVerdict::kValid: return "valid";
    case TokenVerdict::kUnknown: return "no such authorization";
    case TokenVerdict::kExpired: return "authorization expired";
    case TokenVerdict::kOtherBoot: return "authorization of an earlier boot";
    case TokenVerdict::kOtherUser: return "authorization granted to another user";
    case TokenVerdict::kUntrustedEntry: return "untrusted authorization record";
    case TokenVerdict::kStoreUnavailable: return "authorization store unavailable or not private";
  }
  return "unknown verdict";
}

std::string currentBootId() {
  UniqueFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  std::string text;
  // The trailing newline is stripped below because it would split the boot-id line of a record in
  // two.
  if (!fd || !readSmallFile(fd.get(), &text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

uint64_t boottimeNowNs() {
  struct timespec ts;
  // This clock also runs during suspend and ignores changes of the wall clock, so a token ages
  // while the machine sleeps.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Pids are reused; the start time tells a process from a later one with the same pid. A process
// that is gone gives nullopt.
std::optional<uint64_t> processStartTime(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !readSmallFile(fd.get(), &text)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  size_t close = text.rfind(')');
  // For "7 (a) b) S 1 ..." the name is "a) b", and searching from the end skips the parenthesis
  // inside it.
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  // After ')' come field 3 (state) onwards; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 22) {
      uint64_t start;
      if (!parseNumber(value, &start)) return std::nullopt;
      return start;
    }
    // No further space before field 22 means the line is too short.
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

TokenRecord freshRecord(uid_t uid, pid_t pid) {
  TokenRecord record;
  record.uid = uid;
  record.pid = pid;
  record.processStartTime = processStartTime(pid).value_or(0);
  record.bootId = currentBootId();
  // Widened to 64 bits before multiplying, as 5 seconds in nanoseconds already exceed 32 bits.
  record.expiresBoottimeNs =
      boottimeNowNs() + uint64_t(kAuthTokenLifetimeSeconds) * 1000000000ull;
  return record;
}

TokenStore::TokenStore(std::string directory) : directory_(std::move(directory)) {}

std::string TokenStore::defaultDirectory() { return systemPath("/var/run/tolvern/auth"); }

bool TokenStore::store(const AuthToken& token, const TokenRecord& record,
                       std::string* error) const {
  if (!makeDirectoryChain(directory_, error)) return false;
  UniqueFd dir = openStoreDirectory(directory_);
  if (!dir) {
    setError(error, directory_ + " is not a directory private to root");
    return false;
  }
  std::string name = token.recordName();
  // The leading dot makes removeStale() pass over a record still being written. A leftover of the
  // same name is removed first, or O_EXCL would refuse the create.
  std::string temporary = "." + name + ".new";
  unlinkat(dir.get(), temporary.c_str(), 0);
  UniqueFd fd(openat(dir.get(), temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    setError(error, errnoText("cannot create an authorization record"));
    return false;
  }
  // Owner, content and fsync come before the link, so the final name appears only once the record
  // is complete.
  bool written = fchown(fd.get(), 0, 0) == 0 && writeAll(fd.get(), formatRecord(name, record)) &&
                 fsync(fd.get()) == 0;
  fd.reset();
  // linkat refuses an existing name, so a record is never replaced.
  if (!written || linkat(dir.get(), temporary.c_str(), dir.get(), name.c_str(), 0) != 0) {
    setError(error, errnoText("cannot store an authorization record"));
    unlinkat(dir.get(), temporary.c_str(), 0);
    return false;
  }
  // Until the temporary name is gone the file has two links, and isTrustedRecordFile() turns it
  // down.
  unlinkat(dir.get(), temporary.c_str(), 0);
  return true;
}

std::optional<AuthToken> TokenStore::mint(const TokenRecord& record, std::string* error) const {
  removeStale();
  std::optional<AuthToken> token = AuthToken::generate(error);
  // If the record cannot be stored the token is dropped, so a caller gets no token without a
  // record behind it.
  if (!token || !store(*token, record, error)) return std::nullopt;
  return token;
}

TokenVerdict TokenStore::verify(const AuthToken& token, uid_t caller, TokenRecord* record) const {
  UniqueFd dir = openStoreDirectory(directory_);
  if (!dir) return TokenVerdict::kStoreUnavailable;
  TokenRecord found;
  TokenVerdict verdict = readRecord(dir.get(), token, &found);
  if (verdict != TokenVerdict::kValid) return verdict;
  // Filled in before the judgement, so the caller also gets the record of an expired or foreign
  // token. On the earlier returns it stays untouched.
  if (record) *record = found;
  return judge(found, caller);
}

bool TokenStore::revoke(const AuthToken& token, uid_t caller, std::string* error) const {
  UniqueFd dir = openStoreDirectory(directory_);
  if (!dir) {
    setError(error, tokenVerdictText(TokenVerdict::kStoreUnavailable));
    return false;
  }
  TokenRecord found;
  TokenVerdict verdict = readRecord(dir.get(), token, &found);
  // Nothing to remove counts as success, so revoking twice is fine.
  if (verdict == TokenVerdict::kUnknown) return true;
  // judge() is not asked, so an expired record can still be revoked by its user, and uid 0 may
  // revoke for anyone.
  if (verdict != TokenVerdict::kValid || (caller != 0 && found.uid != caller)) {
    setError(error, "not allowed to revoke this authorization");
    return false;
  }
  if (unlinkat(dir.get(), token.recordName().c_str(), 0) != 0 && errno != ENOENT) {
    setError(error, errnoText("cannot remove an authorization record"));
    return false;
  }
  return true;
}

void TokenStore::removeStale() const {
  UniqueFd dir = openStoreDirectory(directory_);
  if (!dir) return;
  // closedir() closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
  // open for openat and unlinkat.
  int listFd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!listing) {
    // A failed fdopendir leaves the descriptor with the caller.
    if (listFd >= 0) close(listFd);
    return;
  }
  std::string bootId = currentBootId();
  uint64_t now = boottimeNowNs();
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    UniqueFd fd(openat(dir.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text, digest;
    TokenRecord record;
    if (!fd || fstat(fd.get(), &st) != 0 || !isTrustedRecordFile(st) ||
        !readSmallFile(fd.get(), &text) || !parseRecord(text, &digest, &record))
      continue;
    // The same boot and expiry tests as in judge(). Entries that did not pass as records above are
    // left in place.
    if (record.bootId != bootId || record.expiresBoottimeNs <= now)
      unlinkat(dir.get(), entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace tolvern
