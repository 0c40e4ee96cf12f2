// The tool's status report (TolvernTool -c) in words for people: the
// Service tab shows these, and copies the report's own lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvern::settings {

/// "5 min", "1 h 30 min", "45 s": a duration for people.
std::string durationText(int64_t seconds);

/// `text` with each pair of straight double quotes (the tools' own) as the
/// curly ones the window writes: "a" -> “a”.
std::string curlyQuoted(const std::string& text);

/// The report's lines (as the front-end library reads them) said for
/// people: flags as yes and no, dates without seconds, "never" for the
/// reference date, none for -1, the power and idle time in words, each job
/// under its name. Lines it does not know stay as they are.
std::vector<std::string> statusReportInWords(const std::vector<std::string>& lines);

}  // namespace tolvern::settings
