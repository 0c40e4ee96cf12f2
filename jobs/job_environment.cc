/*
 * Builds the list of "KEY=VALUE" strings a job's process starts with. buildJobEnvironment takes an
 * inherited list, replaces or appends the TOLVERN_* entries through setEnvironmentVariable, and
 * renders the configuration values in three forms: flat text, an XML property list and Perl. The
 * flat form runs from flatConfigText through itemValueText to flatValueText, which recurses into
 * nested values. The functions keep no state of their own; what they change is the list they are
 * handed.
 */
#include "jobs/job_environment.h"

#include <unistd.h>

#include "jobs/perl_form.h"
#include "platform/calendar_date.h"
#include "platform/plist_xml.h"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's.
extern char** environ;

namespace tolvern {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The text of one entry's "varString", or absent when the entry gives no item.
std::optional<std::string> itemValueText(const Value& varString) {
  std::vector<std::string> parts;
  switch (varString.type()) {
    case Value::Type::String:
      if (varString.string().empty()) return std::nullopt;
      return varString.string();
    case Value::Type::Array:
      for (const Value& element : varString.array()) parts.push_back(flatValueText(element));
      break;
    case Value::Type::Dictionary:
      for (const auto& [key, value] : varString.dictionary())
        parts.push_back(key + "=" + flatValueText(value));
      break;
    default:
      return std::nullopt;
  }
  // Counts parts, not characters: an empty array gives no item, while an array holding one empty
  // string still gives an item with empty text.
  if (parts.empty()) return std::nullopt;
  return joined(parts, ":");
}

std::string labelText(const Dictionary& entry) {
  const Value* label = entry.find("description");
  if (!label) return "(null)";
  return flatValueText(*label);
}

}  // namespace

std::string flatValueText(const Value& value) {
  std::vector<std::string> parts;
  switch (value.type()) {
    case Value::Type::String:
      return value.string();
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Boolean:
      return numberStringValue(value);
    case Value::Type::Date:
      return CalendarDate(value.date()).description();
    case Value::Type::Data:
      return dataDescription(value.data());
    // Containers recurse and keep their brackets, so the array ["a", {"k": "b"}] becomes "(a, {k =
    // b;})" and an empty one becomes "()".
    case Value::Type::Array:
      for (const Value& element : value.array()) parts.push_back(flatValueText(element));
      return "(" + joined(parts, ", ") + ")";
    case Value::Type::Dictionary:
      for (const auto& [key, element] : value.dictionary())
        parts.push_back(key + " = " + flatValueText(element) + ";");
      return "{" + joined(parts, " ") + "}";
  }
  return std::string();
}

std::optional<std::string> flatConfigText(const Dictionary& varValues) {
  std::vector<std::string> items;
  for (const auto& [key, entryValue] : varValues) {
    if (!entryValue.isDictionary()) continue;
    const Dictionary& entry = entryValue.dictionary();
    const Value* varString = entry.find("varString");
    if (!varString) continue;
    std::optional<std::string> text = itemValueText(*varString);
    if (!text) continue;
    // An entry described as "Dir" with "/tmp" and one described as "Opts" with ["a", "b"] give
    // "Dir:/tmp::Opts:a:b".
    items.push_back(labelText(entry) + ":" + *text);
  }
  if (items.empty()) return std::nullopt;
  return joined(items, "::");
}

void setEnvironmentVariable(std::vector<std::string>& environment, std::string_view name,
                            std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& existing : environment) {
    // The size test keeps the index name.size() in range, and the '=' test keeps "PATH" from
    // matching "PATH_EXTRA=1", whose character at index 4 is '_'.
    if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
        existing[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  environment.push_back(std::move(entry));
}

void removeEnvironmentVariable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [name](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
}

std::vector<std::string> buildJobEnvironment(std::vector<std::string> inherited,
                                             const JobEnvironmentInput& input) {
  std::vector<std::string> env = std::move(inherited);
  setEnvironmentVariable(env, "TOLVERN_JOB_NAME", input.jobName.value_or(""));
  setEnvironmentVariable(env, "TOLVERN_LOG_FILE", input.logFilePath);
  if (input.jobID) setEnvironmentVariable(env, "TOLVERN_JOB_ID", *input.jobID);
  if (input.varValues) {
    // Not set here when no entry yields an item, while the two structured forms below are set
    // whenever varValues is non-null, even for an empty dictionary.
    if (std::optional<std::string> flat = flatConfigText(*input.varValues))
      setEnvironmentVariable(env, "TOLVERN_CONFIG", *flat);
    Value values(*input.varValues);
    setEnvironmentVariable(env, "TOLVERN_CONFIG_PLIST", writeXmlPropertyList(values));
    setEnvironmentVariable(env, "TOLVERN_CONFIG_PERL", descriptionForPerl(values));
  }
  return env;
}

std::vector<std::string> currentProcessEnvironment() {
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself can be null once the environment has
  // been cleared.
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace tolvern
