// The property that the binary plist reader's fuzz target and its corpus
// replay check on every input: the reader never crashes, its errors carry
// the byte they were found at, and anything it accepts writes out as an XML
// file (the form the store writes) that reads back, without text other XML
// readers refuse, and writes the same bytes again.
#pragma once

#include <string>
#include <string_view>

#include "platform/plist_binary.h"
#include "platform/plist_xml.h"

namespace tolvern::fuzzing {

/// True when `input` behaves as described above; otherwise false with *why.
inline bool checkPlistBinaryInput(std::string_view input, std::string* why) {
  Value value;
  std::string error;
  if (!parseBinaryPropertyList(input, &value, &error)) {
    if (error.rfind("byte ", 0) != 0) {
      *why = "error without a byte offset: " + error;
      return false;
    }
    return true;
  }
  const std::string xml = writeXmlPropertyList(value);
  Value back;
  if (!parseXmlPropertyList(xml, &back, &error)) {
    *why = "what we wrote does not read back: " + error;
    return false;
  }
  if (!holdsOnlyWritableText(back)) {
    *why = "what we wrote holds text other XML readers refuse";
    return false;
  }
  if (writeXmlPropertyList(back) != xml) {
    *why = "what we wrote changes when read and written again";
    return false;
  }
  return true;
}

}  // namespace tolvern::fuzzing
