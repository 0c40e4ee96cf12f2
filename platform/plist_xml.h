// XML property lists: the on-disk form of the preferences domain, of launchd
// job descriptions and of the configuration handed to jobs.
//
// The writer produces exactly the bytes CoreFoundation writes (XML header,
// the Apple DOCTYPE, tab indentation, keys sorted by UTF-16 code units,
// reals as %.17g, UTC dates, base64 data wrapped as CF wraps it), so files
// we write compare equal to files a Mac writes for the same value.
//
// The reader takes what CF and plistlib take, and refuses what they
// refuse: one root value (inside <plist>, or standing alone), UTF-8, UTF-16
// with its byte order mark, ISO-8859-1 or windows-1252 text, no entity
// declarations, only the predefined XML entities and numeric character
// references, nesting at most 512 deep, dictionaries of strictly
// alternating <key> and value elements, dates within the years 1 to 9999.
// Input is never trusted: any byte sequence yields either a value or an
// error, never a crash.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// What a selective read builds of a value. A selection that names keys
/// builds of a dictionary only those keys (each by its own selection) and
/// leaves every other key out; one that names an element selection builds
/// every element of an array by it. Whatever a selection does not restrict
/// is built whole: the default selection takes everything.
class PlistSelection {
 public:
  PlistSelection() = default;

  /// Of a dictionary, builds the key `name` by `below` (besides the keys
  /// named before).
  PlistSelection& key(std::string name, PlistSelection below = {});
  /// Of an array, builds each element by `element`.
  PlistSelection& elements(PlistSelection element);

  /// The selection for `name` of a dictionary; null when it is left out.
  const PlistSelection* forKey(std::string_view name) const;
  /// The selection for the elements of an array.
  const PlistSelection& forElements() const;
  /// True when dictionaries are cut down to the keys named.
  bool restrictsKeys() const { return !keys_.empty(); }

 private:
  std::vector<std::pair<std::string, PlistSelection>> keys_;
  std::vector<PlistSelection> elements_;  // none, or the one element selection
};

/// parseXmlPropertyList() that builds only what `selection` asks for. The
/// parts left out are read and checked all the same: the document is
/// refused exactly when, and with the error with which, the whole read
/// refuses it, and what it gives equals selectFromValue() of the whole
/// read's value. A reader that needs a few fields of a large document
/// spares building the rest.
bool parseXmlPropertyList(std::string_view text, const PlistSelection& selection, Value* out,
                          std::string* error);

/// `value` cut down to what `selection` asks for, as a selective read of
/// its document would build it.
Value selectFromValue(const Value& value, const PlistSelection& selection);

/// The XML bytes CF writes for `value`, ending in "</plist>\n". Text that
/// XML cannot carry as it stands is written so that every XML reader takes
/// the file: a carriage return as a character reference; NUL, the other
/// control characters but tab and line feed, and the Unicode noncharacters
/// (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF: XML or the bus refuse them) as
/// U+FFFD. A date outside the years 1 to 9999 is written as the nearest one
/// inside them.
std::string writeXmlPropertyList(const Value& value);

/// False when `text` holds a character that writeXmlPropertyList() cannot
/// write as it stands (see there).
bool textIsWritableAsItStands(std::string_view text);
/// `text` as writeXmlPropertyList() writes it (before XML escapes): what
/// it cannot write as it stands replaced by U+FFFD.
std::string writableText(std::string_view text);
/// textIsWritableAsItStands() of every string and key inside `value`.
bool holdsOnlyWritableText(const Value& value);

/// The seconds since the reference instant of 0001-01-01T00:00:00Z and of
/// 9999-12-31T23:59:59Z, the first and last dates readers take.
inline constexpr double kFirstDateSeconds = -63113904000.0;
inline constexpr double kLastDateSeconds = 252423993599.0;
/// True when `seconds` falls within the years 1 to 9999 (and is a number).
bool dateIsWithinPlistYears(double seconds);

}  // namespace tolvern
