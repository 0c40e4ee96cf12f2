/*
 * Turns the tool's status report into lines for people, one input line at a time.
 * statusReportInWords gives each line to inWords, which tries a table of prefixes, then a table of
 * whole lines, and returns the line unchanged when neither knows it. The returned string carries
 * two signals: an empty one drops the line, and a leading newline marks a heading to be set apart.
 * The helpers keep no state between calls.
 */
#include "frontend/settings/report_words.h"

#include <string_view>

namespace tolvern::settings {
namespace {

// The rules join label and value in parentheses first, because kIndent + "Runs: " would add two
// character pointers and not compile.
constexpr char kIndent[] = "    ";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "2024-05-01 03:15:00 +0200" -> "2024-05-01 03:15"; the reference instant,
// which stands for no date, -> "never".
std::string dateWords(const std::string& date) {
  if (startsWith(date, "2001-01-01 00:00:00 +0000") || date == "(null)") return "never";
  // Sixteen characters reach to the minute, which cuts off seconds and zone; shorter text passes
  // whole.
  return date.size() >= 16 ? date.substr(0, 16) : date;
}

// Only "0" means no; a "-1" or an empty value comes out as yes.
std::string flagWords(const std::string& flag) { return flag == "0" ? "no" : "yes"; }

// Has three outcomes, so flagWords will not do: "-1" must be caught before the fallback, which
// would otherwise call it a plain "runs".
std::string batteryWords(const std::string& value) {
  if (value == "0") return "waits for mains power";
  if (value == "-1") return "runs (this computer gives no battery information)";
  return "runs";
}

std::string known(const std::string& value, const std::string& none) {
  return value == "(null)" || value.empty() ? none : value;
}

// One line in words; "" to leave it out.
std::string inWords(const std::string& line) {
  struct Rule {
    const char* prefix;
    std::string (*say)(const std::string& value);
  };
  // The first match wins, but no prefix here begins another, so the order does not matter; keep
  // that true when adding a rule. Each prefix includes its closing space, and the tab where the
  // tool indents, so that the value starts right after it.
  static const Rule kRules[] = {
      {"Tolvern version: ", [](const std::string& v) { return "Version: " + v; }},
      {"Build ID: ", [](const std::string&) { return std::string(); }},
      {"Build date: ", [](const std::string& v) { return "Built: " + dateWords(v); }},
      {"Path to self: ", [](const std::string& v) { return "The tool: " + known(v, "not found"); }},
      {"Tolvern PID file PID: ",
       [](const std::string& v) {
         // "-1" and "0" both stand for no process; "812" gives "process 812".
         return std::string("The daemon's PID file: ") +
                (startsWith(v, "-") || v == "0" ? "none" : "process " + v);
       }},
      {"OS Version: ", [](const std::string& v) { return "System: " + v; }},
      {"Job: ", [](const std::string& v) { return "\n“" + v + "”"; }},
      {"\tCommand: ", [](const std::string& v) { return kIndent + ("Runs: " + v); }},
      {"\tLast run: ", [](const std::string& v) { return kIndent + ("Last run: " + dateWords(v)); }},
      {"\tRuns only when idle: ",
       [](const std::string& v) { return kIndent + ("Waits until the computer is idle: " + flagWords(v)); }},
      {"\tRuns on battery power: ",
       [](const std::string& v) { return kIndent + ("On battery power: " + batteryWords(v)); }},
      {"\tDue: ", [](const std::string& v) { return kIndent + ("Due now: " + flagWords(v)); }},
      {"\tLast scheduled: ",
       [](const std::string& v) { return kIndent + ("Last called for by its schedule: " + dateWords(v)); }},
      {"Idle time in ms: ",
       [](const std::string& v) {
         // Keeps an empty value from std::stoll, which would throw, and a negative one from being
         // shown as a time.
         if (v.empty() || startsWith(v, "-")) return std::string("Idle for: cannot be read");
         return "Idle for: " + durationText(std::stoll(v) / 1000);
       }},
      {"\tpermissions: ",
       [](const std::string& v) { return kIndent + ("Mode: " + (v == "0" ? std::string("none") : v)); }},
      {"\towner: ", [](const std::string& v) { return kIndent + ("Owner: " + known(v, "unknown")); }},
      {"\tgroup: ", [](const std::string& v) { return kIndent + ("Group: " + known(v, "unknown")); }},
      {"\tsize: ", [](const std::string& v) { return kIndent + ("Size: " + v + " bytes"); }},
      {"\tmodification date: ",
       [](const std::string& v) { return kIndent + ("Changed: " + (v == "(null)" ? "unknown" : dateWords(v))); }},
  };
  for (const Rule& rule : kRules)
    if (startsWith(line, rule.prefix)) return rule.say(line.substr(std::string_view(rule.prefix).size()));
  struct Whole {
    const char* line;
    const char* words;
  };
  // These must match the whole line, with nothing after it. Empty words drop the line.
  static const Whole kWhole[] = {
      {"Checking job dates only", ""},
      {"Tolvern is running", "The daemon: running"},
      {"Tolvern is not running", "The daemon: not running"},
      {"Tolvern enabled", "The service: switched on"},
      {"Tolvern disabled", "The service: switched off"},
      {"Checking history entries that should be expired (but not expiring):", ""},
      {"Plugged in", "Power: mains"},
      {"Running on batteries", "Power: battery"},
      {"Not a battery system", "Power: no battery information"},
      {"TolvernTool status:", "\nThe installed tool"},
  };
  for (const Whole& whole : kWhole)
    if (line == whole.line) return whole.words;
  return line;
}

}  // namespace

// Shows at most two units and leaves out a zero second one. From an hour up the seconds are
// dropped: 3661 gives "1 h 1 min", 3600 gives "1 h".
std::string durationText(int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  int64_t minutes = seconds / 60;
  if (minutes < 60) {
    std::string text = std::to_string(minutes) + " min";
    if (seconds % 60) text += " " + std::to_string(seconds % 60) + " s";
    return text;
  }
  std::string text = std::to_string(minutes / 60) + " h";
  if (minutes % 60) text += " " + std::to_string(minutes % 60) + " min";
  return text;
}

// Quotes alternate between opening and closing with no regard to the text around them, so an odd
// last one stays an opening quote.
std::string curlyQuoted(const std::string& text) {
  std::string curly;
  bool open = true;
  for (char c : text) {
    if (c != '"') {
      curly += c;
      continue;
    }
    curly += open ? "“" : "”";
    open = !open;
  }
  return curly;
}

std::vector<std::string> statusReportInWords(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    std::string said = inWords(line);
    // Drops blank input lines too, since inWords returns them unchanged.
    if (said.empty()) continue;
    // A heading after a blank line of its own.
    if (said.front() == '\n') {
      // No blank line goes before a heading that comes first in the result.
      if (!words.empty()) words.emplace_back();
      said.erase(0, 1);
    }
    words.push_back(std::move(said));
  }
  return words;
}

}  // namespace tolvern::settings
