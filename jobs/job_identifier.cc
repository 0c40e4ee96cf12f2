/*
 * Builds identifiers in two steps: randomBytes() collects 16 bytes from the kernel, and
 * newJobIdentifier() fixes the version and variant bits and writes the bytes as hexadecimal text.
 */
#include "jobs/job_identifier.h"

#include <errno.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace tolvern {
namespace {

using UuidBytes = std::array<uint8_t, 16>;

// getrandom() only fails on kernels without it; std::random_device reads the
// same kernel source by other means.
UuidBytes randomBytes() {
  UuidBytes bytes{};
  size_t filled = 0;
  // Short reads continue at `filled` and interrupted calls are repeated; the fallback fills the
  // rest and so ends the loop.
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<uint8_t>(device());
    }
  }
  return bytes;
}

}  // namespace

std::string newJobIdentifier() {
  UuidBytes bytes = randomBytes();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // For example 0xFF becomes 0xBF, so this digit is 8, 9, A or B.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace tolvern
