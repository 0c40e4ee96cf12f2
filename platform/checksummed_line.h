// Lines of the tool's append-only files (the run journal, the store's
// journal, the index of unended runs): tab-separated fields ending in the
// CRC-32 of what comes before it, so a line torn by a crash or damaged on
// the disk is told from a whole one. Field text is escaped so that no
// field holds a tab, a newline or another control character.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

/// CRC-32 (the polynomial of zlib and Ethernet) of `data`.
uint32_t crc32(std::string_view data);

/// `text` with every control character, DEL and '%' written as %XX.
std::string escapedField(std::string_view text);
/// The text escapedField() gave `field`; false (with *out unspecified) for a
/// '%' not followed by two hexadecimal digits.
bool unescapeField(std::string_view field, std::string* out);

/// `body` followed by a tab, its checksum in eight hexadecimal digits and a
/// newline.
std::string withChecksum(std::string body);
/// The body of `line` (without its newline) when the checksum at its end
/// holds; absent for a line torn or damaged.
std::optional<std::string_view> checkedBody(std::string_view line);

}  // namespace tolvern
