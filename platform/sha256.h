// SHA-256 (FIPS 180-4) through Debian's nettle, linked statically, so the
// set-user-ID programs can name token records by the hash of their token
// without a new shared library to load.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvern {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  /// Wipes the internal state, which may hold secret input.
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);
  /// The digest of everything fed so far; the object must not be fed after.
  Digest finish();

  static Digest of(const void* data, size_t length);
  static Digest of(std::string_view data) { return of(data.data(), data.size()); }

 private:
  struct sha256_ctx context_;
};

/// Lower-case hexadecimal form of a digest (64 characters).
std::string hexDigest(const Sha256::Digest& digest);

}  // namespace tolvern
