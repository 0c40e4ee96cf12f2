// XML property lists: the on-disk form of the preferences domain, of launchd
// job descriptions and of the configuration handed to jobs.
//
// The writer produces exactly the bytes CoreFoundation writes (XML header,
// the Apple DOCTYPE, tab indentation, keys sorted by UTF-16 code units,
// reals as %.17g, UTC dates, base64 data wrapped as CF wraps it), so files
// we write compare equal to files a Mac writes for the same value.
//
// The reader is strict in the same way CF is: one root value inside
// <plist>, no DTD internal subset, only the predefined XML entities and
// numeric character references, nesting at most 512 deep, dictionaries of
// strictly alternating <key> and value elements. Input is never trusted:
// any byte sequence yields either a value or an error, never a crash.
#pragma once

#include <string>
#include <string_view>

#include "platform/value.h"

namespace tolvern {

/// Deepest nesting of arrays and dictionaries the reader accepts; the root
/// container is depth 1.
inline constexpr int kMaxPlistDepth = 512;

/// Parses an XML property list. On success stores the root value in *out
/// and returns true. On failure returns false, leaves *out unchanged and
/// sets *error (if non-null) to "line N: reason", N counting from 1.
/// A key that appears twice in one dictionary keeps its last value, as CF
/// and the other readers of these files do.
/// Running out of memory is no property of the text: it throws
/// std::bad_alloc rather than reporting an error.
bool parseXmlPropertyList(std::string_view text, Value* out, std::string* error);

/// The XML bytes CF writes for `value`, ending in "</plist>\n".
std::string writeXmlPropertyList(const Value& value);

}  // namespace tolvern
