// JSON text of property-list values, for the --json output of the
// front-ends, written by nlohmann-json: dictionaries become objects (in
// their order), arrays arrays, numbers and booleans themselves (reals in
// their shortest form that reads back exactly), dates ISO 8601 texts in UTC
// ("2024-01-02T03:04:05Z"), data base64 texts.
#pragma once

#include <string>

#include "platform/value.h"

namespace tolvern::frontend {

/// What writes as JSON's null (a real that is not a number).
Value jsonNull();

/// `value` as JSON, indented by two spaces per level when `pretty`.
std::string toJson(const Value& value, bool pretty = true);

}  // namespace tolvern::frontend
