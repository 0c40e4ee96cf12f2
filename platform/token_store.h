// The root-only store of authorization tokens.
//
// An authorization is a 32-byte random token. The store, a directory only
// root can enter ("/var/run/tolvern/auth", mode 0700), holds one record per
// token, named by the SHA-256 of the token, so the store never holds the
// token itself: who it was granted to (user id, process id and that
// process's start time), the boot it belongs to and its expiry on
// CLOCK_BOOTTIME. A token is valid while its record exists, belongs to this
// boot, has not expired and was granted to the user presenting it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvern {

constexpr size_t kAuthTokenLength = 32;
/// How long a record stays valid after it is made, in seconds.
constexpr int64_t kAuthTokenLifetimeSeconds = 300;

/// The secret itself; wiped when destroyed.
class AuthToken {
 public:
  AuthToken() { bytes_.fill(0); }
  AuthToken(const AuthToken& other) : bytes_(other.bytes_) {}
  AuthToken& operator=(const AuthToken& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~AuthToken();

  /// A fresh token from getrandom(); absent when the kernel gives none.
  static std::optional<AuthToken> generate(std::string* error);
  static AuthToken fromBytes(const unsigned char* bytes);

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kAuthTokenLength; }
  /// Name of the token's record: hex SHA-256 of the token.
  std::string recordName() const;

 private:
  std::array<unsigned char, kAuthTokenLength> bytes_;
};

/// True when the two buffers are equal, in time independent of where they
/// differ.
bool constantTimeEqual(const void* a, const void* b, size_t length);

struct TokenRecord {
  uid_t uid = 0;
  pid_t pid = 0;
  uint64_t processStartTime = 0;  ///< field 22 of /proc/<pid>/stat
  std::string bootId;
  uint64_t expiresBoottimeNs = 0;  ///< CLOCK_BOOTTIME, nanoseconds
};

enum class TokenVerdict {
  kValid,
  kUnknown,        ///< no record for this token (forged, revoked, never made)
  kExpired,
  kOtherBoot,
  kOtherUser,
  kUntrustedEntry,  ///< the record is not a root-owned regular file, or is malformed
  kStoreUnavailable  ///< the store directory is missing, not root's, or open to others
};

/// Short text for a verdict, for log lines (never the token).
const char* tokenVerdictText(TokenVerdict verdict);

/// The current boot's id (/proc/sys/kernel/random/boot_id), "" on failure.
std::string currentBootId();
/// CLOCK_BOOTTIME now, in nanoseconds.
uint64_t boottimeNowNs();
/// Start time of a process (field 22 of /proc/<pid>/stat); absent when gone.
std::optional<uint64_t> processStartTime(pid_t pid);

/// A record for `uid` and process `pid` in this boot, valid for the
/// standard lifetime from now.
TokenRecord freshRecord(uid_t uid, pid_t pid);

class TokenStore {
 public:
  /// The store at `directory`; the default is the system's.
  explicit TokenStore(std::string directory = defaultDirectory());
  static std::string defaultDirectory();

  const std::string& directory() const { return directory_; }

  /// Writes the record of `token`, creating the store when missing (root
  /// only). Replaces nothing: an existing record of that name fails.
  bool store(const AuthToken& token, const TokenRecord& record, std::string* error) const;

  /// Makes a new token with `record`, after removing expired records.
  std::optional<AuthToken> mint(const TokenRecord& record, std::string* error) const;

  /// Checks `token` as presented by `caller`; fills `record` when given and
  /// the record could be read.
  TokenVerdict verify(const AuthToken& token, uid_t caller, TokenRecord* record = nullptr) const;

  /// Removes the record of `token` when it was granted to `caller` (root may
  /// remove any). True when no such record remains.
  bool revoke(const AuthToken& token, uid_t caller, std::string* error) const;

  /// Removes records that have expired or belong to another boot.
  void removeStale() const;

 private:
  std::string directory_;
};

}  // namespace tolvern
