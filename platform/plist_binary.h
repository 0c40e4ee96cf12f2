// Binary property lists ("bplist00"), read only: the other form in which
// property-list files reach a machine (converted by plutil or Python's
// plistlib, copied from a Mac). The store reads both forms and writes XML.
//
// Layout: the 8-byte header "bplist00", the objects, a table of their
// offsets, and a 32-byte trailer giving the size of an offset and of an
// object reference, the number of objects, the top object and where the
// offset table starts. Containers refer to their elements by object number,
// so one object may be referred to from several places.
//
// The reader takes every kind the XML reader has (strings in ASCII or
// UTF-16, integers of -2^63 .. 2^64-1, reals, booleans, dates, data, arrays,
// dictionaries with string keys) and refuses the rest (null, fill, sets,
// UIDs, unknown markers). Input is never trusted: every offset, length and
// reference is checked against the file, a container that contains itself
// is refused, nesting stops at kMaxPlistDepth, and the memory the values
// built take when shared objects are expanded is limited by the file's size
// (64 bytes a byte of the file, and a mebibyte). Dictionaries are built with
// an index of their keys: the cost is linear in the size of the file. Any
// byte sequence yields either a value or an error, never a crash.
#pragma once

#include <string>
#include <string_view>

#include "platform/value.h"

namespace tolvern {

/// True when `data` starts as a binary property list does ("bplist"), of
/// whatever version; the reader itself accepts version 00 only.
bool isBinaryPropertyList(std::string_view data);

/// Parses a binary property list. On success stores the top object in *out
/// and returns true. On failure returns false, leaves *out unchanged and
/// sets *error (if non-null) to "byte N: reason", N the offset of the
/// fault from the start of the data. A key that appears twice in one
/// dictionary keeps its last value, as the XML reader does. Running out of
/// memory throws std::bad_alloc.
bool parseBinaryPropertyList(std::string_view data, Value* out, std::string* error);

}  // namespace tolvern
