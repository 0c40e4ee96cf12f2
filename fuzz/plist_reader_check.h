// The property that the plist reader's fuzz target and its corpus replay
// check on every input: the reader never crashes, its errors carry a line,
// and anything it accepts writes out as a file that reads back and writes the
// same bytes again.
#pragma once

#include <string>
#include <string_view>

#include "platform/plist_xml.h"

namespace tolvern::fuzzing {

/// True when `input` behaves as described above; otherwise false with *why.
inline bool checkPlistReaderInput(std::string_view input, std::string* why) {
  Value value;
  std::string error;
  if (!parseXmlPropertyList(input, &value, &error)) {
    if (error.rfind("line ", 0) != 0) {
      *why = "error without a line number: " + error;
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
  if (writeXmlPropertyList(back) != xml) {
    *why = "what we wrote changes when read and written again";
    return false;
  }
  return true;
}

}  // namespace tolvern::fuzzing
