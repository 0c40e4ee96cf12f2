// The property that the plist reader's fuzz target and its corpus replay
// check on every input: the reader never crashes, its errors carry a line,
// anything it accepts writes out as a file that reads back, without text
// other XML readers refuse, and writes the same bytes again, and a selective
// read agrees with the whole one (refuses
// the same inputs with the same error, and otherwise builds the selected
// part of the same value).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/plist_xml.h"

namespace tolvern::fuzzing {

/// The selections a selective read is compared with the whole read on: the
/// job launch's, and a few that cut dictionaries and arrays at other depths.
inline std::vector<PlistSelection> selectionsToCompare() {
  return {
      PlistSelection().key(
          "Scheduled Jobs",
          PlistSelection().elements(PlistSelection().key("id").key("pathToScript").key("arguments"))),
      PlistSelection().key("a").key("b", PlistSelection().key("c")),
      PlistSelection().elements(PlistSelection().key("a")),
      PlistSelection().key("a", PlistSelection().elements(PlistSelection().elements(PlistSelection().key("")))),
  };
}

/// False with *why when a selective read of `input` disagrees with the
/// whole read, whose result `wholeOk`, `whole` and `wholeError` are.
inline bool selectiveReadsAgree(std::string_view input, bool wholeOk, const Value& whole,
                                const std::string& wholeError, std::string* why) {
  for (const PlistSelection& selection : selectionsToCompare()) {
    Value selected;
    std::string error;
    const bool ok = parseXmlPropertyList(input, selection, &selected, &error);
    if (ok != wholeOk) {
      *why = std::string("a selective read ") + (ok ? "accepts" : "refuses (" + error + ")") +
             " what the whole read " + (wholeOk ? "accepts" : "refuses (" + wholeError + ")");
      return false;
    }
    if (!ok && error != wholeError) {
      *why = "a selective read refuses with \"" + error + "\", the whole read with \"" +
             wholeError + "\"";
      return false;
    }
    // Compared as written, since not-a-number equals nothing, itself included.
    if (ok && writeXmlPropertyList(selected) !=
                  writeXmlPropertyList(selectFromValue(whole, selection))) {
      *why = "a selective read builds another value than the whole read's selected part";
      return false;
    }
  }
  return true;
}

/// True when `input` behaves as described above; otherwise false with *why.
inline bool checkPlistReaderInput(std::string_view input, std::string* why) {
  Value value;
  std::string error;
  const bool ok = parseXmlPropertyList(input, &value, &error);
  if (!selectiveReadsAgree(input, ok, value, error, why)) return false;
  if (!ok) {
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
