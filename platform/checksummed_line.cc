/*
 * Escapes fields and seals lines with a CRC-32, and reverses both. A writer escapes each field,
 * joins them with tabs and calls withChecksum; a reader strips the newline, calls checkedBody,
 * splits the body at its tabs and only then unescapes each field, since an unescaped field may
 * hold tabs again.
 */
#include "platform/checksummed_line.h"

#include <stdio.h>

#include <array>
#include <charconv>

namespace tolvern {
namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The polynomial is in reversed bit order, so bits leave at the low end.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();
constexpr size_t kChecksumDigits = 8;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) c = kCrcTable[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string escapedField(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Unsigned, so bytes from 0x80 up count as above 0x20 and pass unchanged; a tab, 0x09, becomes
  // "%09".
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool unescapeField(std::string_view field, std::string* out) {
  out->clear();
  out->reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      *out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return false;
    const int high = hexValue(field[i + 1]), low = hexValue(field[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string withChecksum(std::string body) {
  char crc[16];
  // Padding with zeros keeps the width of eight digits that checkedBody insists on, even for a
  // small checksum.
  snprintf(crc, sizeof crc, "\t%08x\n", crc32(body));
  return body + crc;
}

std::optional<std::string_view> checkedBody(std::string_view line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab - 1 != kChecksumDigits)
    return std::nullopt;
  uint32_t stored = 0;
  const char* digits = line.data() + tab + 1;
  auto [end, ec] = std::from_chars(digits, digits + kChecksumDigits, stored, 16);
  // from_chars stops at the first character that is no digit and can still succeed, so the end is
  // compared too.
  if (ec != std::errc() || end != digits + kChecksumDigits) return std::nullopt;
  const std::string_view body = line.substr(0, tab);
  if (crc32(body) != stored) return std::nullopt;
  // A view into the caller's line, valid only as long as that text is.
  return body;
}

}  // namespace tolvern
