// Perl text form of property-list values: one line of Perl source that a
// job's script evaluates to get the value as nested Perl structures (it is
// handed over in "TOLVERN_CONFIG_PERL").
//
// Arrays become anonymous array constructors, dictionaries anonymous hash
// constructors and every leaf a reference to a scalar, so a script reads a
// leaf through one dereference:
//   {"languages" => [\"en",\"fr"],"days" => \30}
// Strings and keys are written as double-quoted Perl strings in which every
// character Perl would interpolate or end the string on ($ @ " \) is escaped,
// and control characters are written as escapes, so the text stays on one
// line and evaluates to exactly the original bytes.
#pragma once

#include <string>

#include "platform/value.h"

namespace tolvern {

/// The Perl text form of `value` and everything inside it.
std::string descriptionForPerl(const Value& value);

/// A number's text: integers in decimal, booleans as 1 and 0, reals as
/// %0.16g gives them.
std::string numberStringValue(const Value& number);

/// Data as "<" + lower-case hex pairs with a space after every fourth byte
/// + ">"; empty data gives "<>".
std::string dataDescription(const Data& data);

}  // namespace tolvern
