/*
 * Turns a property-list value into JSON text in two steps: toJsonValue rebuilds the value
 * recursively as a JSON tree, and toJson writes that tree out. Dates and data have no JSON type of
 * their own, so isoDate and base64 make strings of them first.
 */
#include "frontend/json.h"

#include <limits>

#include <nlohmann/json.hpp>

#include <math.h>
#include <stdio.h>
#include <time.h>

#include "platform/calendar_date.h"

namespace tolvern::frontend {
namespace {

// Date seconds count from the reference instant, so the constant shifts them to Unix time. floor
// rather than a plain cast keeps fractions before 1970 in the right second: -0.5 becomes -1
// (23:59:59), where truncation would give 0.
std::string isoDate(const Date& date) {
  time_t unixTime = static_cast<time_t>(floor(date.seconds + kReferenceInstantUnixSeconds));
  struct tm fields;
  gmtime_r(&unixTime, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

// Each group of up to three bytes becomes four characters of six bits. For "abcd" the second group
// holds just 'd' (0x64): its bits give 25 and 0, "ZA", and two '=' fill the group, so the result
// is "YWJjZA==".
std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = bytes[i] << 16;
    if (i + 1 < bytes.size()) chunk |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

using Json = nlohmann::ordered_json;  // objects keep their keys in order

Json toJsonValue(const Value& value) {
  switch (value.type()) {
    case Value::Type::String: return value.string();
    case Value::Type::Integer: {
      const Integer& i = value.integerValue();
      // The same 64 bits read differently by sign: all ones is 18446744073709551615 when unsigned
      // and -1 when signed.
      return i.isUnsigned ? Json(static_cast<uint64_t>(i.bits)) : Json(static_cast<int64_t>(i.bits));
    }
    // Not-a-number and the infinities are written as null.
    case Value::Type::Real: return value.real();
    case Value::Type::Boolean: return value.boolean();
    case Value::Type::Date: return isoDate(value.date());
    case Value::Type::Data: return base64(value.data().bytes);
    case Value::Type::Array: {
      // Starting from an explicit array makes an empty one come out as [] instead of null; the
      // object below does the same for {}.
      Json items = Json::array();
      for (const Value& item : value.array()) items.push_back(toJsonValue(item));
      return items;
    }
    case Value::Type::Dictionary: {
      Json entries = Json::object();
      for (const auto& [key, item] : value.dictionary()) entries[key] = toJsonValue(item);
      return entries;
    }
  }
  // Reached just for a type outside the cases above.
  return nullptr;
}

}  // namespace

// Property-list values offer no null here, so a NaN real stands in for it and the writer turns it
// into null.
Value jsonNull() { return Value(std::numeric_limits<double>::quiet_NaN()); }

std::string toJson(const Value& value, bool pretty) {
  // A string that is not UTF-8 (no reader of ours makes one) gets U+FFFD
  // rather than an exception.
  return toJsonValue(value).dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolvern::frontend
