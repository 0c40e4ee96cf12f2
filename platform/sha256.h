// SHA-256 (FIPS 180-4), small and dependency-free so the set-user-ID
// programs can name token records by the hash of their token without linking
// a crypto library.
#pragma once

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
  void compressBlock(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_;
  size_t buffered_ = 0;
  uint64_t totalBytes_ = 0;
};

/// Lower-case hexadecimal form of a digest (64 characters).
std::string hexDigest(const Sha256::Digest& digest);

}  // namespace tolvern
