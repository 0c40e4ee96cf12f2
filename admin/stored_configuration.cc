#include "admin/stored_configuration.h"

#include <string.h>

#include "jobs/job_controller.h"
#include "platform/plist_xml.h"

namespace tolvern {
namespace {

bool isArrayOfDictionaries(const Value& value) {
  if (!value.isArray()) return false;
  for (const Value& item : value.array())
    if (!item.isDictionary()) return false;
  return true;
}

bool isNumeral(const Value& value) { return value.isInteger() || value.isReal(); }

std::string kindOf(const Value& value) {
  const std::string name = typeName(value.type());
  return (strchr("aeiou", name[0]) ? "an " : "a ") + name;
}

struct Kind {
  const char* key;
  bool (*holds)(const Value&);
  const char* what;
};

constexpr Kind kKinds[] = {
    {kScheduledJobsKey, isArrayOfDictionaries, "a list of jobs (an array of dictionaries)"},
    {kJobHistoryKey, [](const Value& v) { return v.isArray(); }, "an array"},
    {kHistoryAutoExpireEnableKey, [](const Value& v) { return v.isBoolean(); }, "a boolean"},
    {kHistoryExpireTimeKey, isNumeral, "a number"},
    {kDefaultJobListVersionKey, isNumeral, "a number"},
};

}  // namespace

std::optional<std::string> whyNotStorable(std::string_view key, const Value& value) {
  const std::string named = "\"" + std::string(key) + "\"";
  for (const Kind& kind : kKinds) {
    if (key == kind.key && !kind.holds(value))
      return named + " is " + kindOf(value) + ", not " + kind.what;
  }
  if (!holdsOnlyWritableText(value))
    return named + " holds text that cannot be stored (a NUL, a control character or a Unicode "
                   "noncharacter)";
  return std::nullopt;
}

}  // namespace tolvern
