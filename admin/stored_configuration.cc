/*
 * Two separate checks that answer with a refusal in words, or with nothing when they have no
 * objection. whyNotStorable holds a value against a table of kinds, then looks at its text, and
 * for the metrics file key passes on the answer of a further check. whyProgramsNotStorable
 * compares each job with the list as read and examines the path only of a new or altered program.
 * Neither stores anything nor calls the other, so a job list needs both.
 */
#include "admin/stored_configuration.h"

#include <string.h>

#include "jobs/job_controller.h"
#include "jobs/product_settings.h"
#include "platform/plist_xml.h"
#include "platform/root_controlled_path.h"

namespace tolvern {
namespace {

// An empty array passes, so a list without jobs can be stored.
bool isArrayOfDictionaries(const Value& value) {
  if (!value.isArray()) return false;
  for (const Value& item : value.array())
    if (!item.isDictionary()) return false;
  return true;
}

bool isNumeral(const Value& value) { return value.isInteger() || value.isReal(); }

// Chooses the article by the first letter of the type's name: "an integer", but "a date".
std::string kindOf(const Value& value) {
  const std::string name = typeName(value.type());
  return (strchr("aeiou", name[0]) ? "an " : "a ") + name;
}

struct Kind {
  const char* key;
  bool (*holds)(const Value&);
  const char* what;
};

// A key without a row here skips the kind check but still has its text checked.
constexpr Kind kKinds[] = {
    {kScheduledJobsKey, isArrayOfDictionaries, "a list of jobs (an array of dictionaries)"},
    {kJobHistoryKey, [](const Value& v) { return v.isArray(); }, "an array"},
    {kHistoryAutoExpireEnableKey, [](const Value& v) { return v.isBoolean(); }, "a boolean"},
    {kHistoryExpireTimeKey, isNumeral, "a number"},
    {kDefaultJobListVersionKey, isNumeral, "a number"},
    {kNotifyOnFailureKey, [](const Value& v) { return v.isBoolean(); }, "a boolean"},
};

// Null means absent or not a string. The pointer leads into `job` and lives only as long as it
// does.
const std::string* stringAt(const Dictionary& job, const char* key) {
  const Value* value = job.find(key);
  return value && value->isString() ? &value->string() : nullptr;
}

// The program of the job with the id of `job` in `read`, or null.
const std::string* programAsRead(const Dictionary& job, const std::optional<Value>& read) {
  const std::string* id = stringAt(job, "id");
  if (!id || !read || !read->isArray()) return nullptr;
  for (const Value& other : read->array()) {
    if (!other.isDictionary()) continue;
    const std::string* otherId = stringAt(other.dictionary(), "id");
    // The first job with the id decides; if it has no program string, the null makes the caller
    // treat the program as new.
    if (otherId && *otherId == *id) return stringAt(other.dictionary(), "pathToScript");
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> whyProgramsNotStorable(const Value& jobs,
                                                  const std::optional<Value>& read) {
  if (!jobs.isArray()) return std::nullopt;
  for (const Value& job : jobs.array()) {
    if (!job.isDictionary()) continue;
    const std::string* program = stringAt(job.dictionary(), "pathToScript");
    if (!program || program->empty() || (*program)[0] != '/') continue;
    const std::string* before = programAsRead(job.dictionary(), read);
    // An unchanged program passes without a look at its path: /bin/a read and /bin/a now goes on,
    // /bin/b now is examined.
    if (before && *before == *program) continue;
    std::string why;
    if (onlyRootCanChange(*program, true, &why)) continue;
    const std::string* name = stringAt(job.dictionary(), "name");
    return "the program " + *program + " of the job \"" + (name ? *name : std::string()) +
           "\" is not root's alone to change: " + why;
  }
  return std::nullopt;
}

std::optional<std::string> whyNotStorable(std::string_view key, const Value& value) {
  const std::string named = "\"" + std::string(key) + "\"";
  // The kind comes before the text, so a value wrong in both ways is refused for its kind.
  for (const Kind& kind : kKinds) {
    if (key == kind.key && !kind.holds(value))
      return named + " is " + kindOf(value) + ", not " + kind.what;
  }
  if (!holdsOnlyWritableText(value))
    return named + " holds text that cannot be stored (a NUL, a control character or a Unicode "
                   "noncharacter)";
  if (key == kMetricsFileKey) return whyNotAMetricsFile(value);
  return std::nullopt;
}

}  // namespace tolvern
