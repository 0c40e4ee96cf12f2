/*
 * Runs bytes through nettle's SHA-256 context: the constructor sets it up, update() extends it,
 * finish() extracts the digest and hexDigest() spells it as text.
 */
#include "platform/sha256.h"

#include <string.h>

namespace tolvern {

Sha256::Sha256() { sha256_init(&context_); }

// A plain memset() just before destruction could be optimised away.
Sha256::~Sha256() { explicit_bzero(&context_, sizeof context_); }

void Sha256::update(const void* data, size_t length) {
  sha256_update(&context_, length, static_cast<const uint8_t*>(data));
}

Sha256::Digest Sha256::finish() {
  Digest digest;
  sha256_digest(&context_, digest.size(), digest.data());
  return digest;
}

Sha256::Digest Sha256::of(const void* data, size_t length) {
  Sha256 hash;
  hash.update(data, length);
  return hash.finish();
}

std::string hexDigest(const Sha256::Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (uint8_t byte : digest) {
    // High half first: 0xa5 gives 'a', then '5'.
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace tolvern
