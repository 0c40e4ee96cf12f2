// What -w may store of a front-end's configuration. The store's readers
// need each key in its kind ("Scheduled Jobs" an array of dictionaries,
// "Job History" an array, the expiry switch a boolean, the expiry time and
// the job list version numbers), and every reader of the file (plistlib
// too) and the bus to the front-ends need text that XML can carry: a value
// of another kind, or one holding a NUL, another control character (but
// tab, line feed and carriage return) or a Unicode noncharacter, would lock
// the front-ends out of the list or make the file unreadable. A job's own
// keys are not checked for their kind: keys the tool does not know pass
// through. Nor may a job name a program another user could replace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace tolvern {

/// Why `value` must not be stored under `key` (one of the keys -w stores),
/// in words that name the key; none when it may be.
std::optional<std::string> whyNotStorable(std::string_view key, const Value& value);

/// Why the job list `jobs` must not be stored because root would run a
/// program that another user could replace (platform/root_controlled_path.h):
/// a job whose program differs from the one of the job with its id in
/// `read` (the list as the front-end read it; none: every job) names such a
/// program. A job whose program was stored so before is left to the runner,
/// which refuses to start it.
std::optional<std::string> whyProgramsNotStorable(const Value& jobs,
                                                  const std::optional<Value>& read);

}  // namespace tolvern
