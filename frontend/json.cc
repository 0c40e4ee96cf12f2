#include "frontend/json.h"

#include <limits>

#include <math.h>
#include <stdio.h>
#include <time.h>

#include "platform/calendar_date.h"

namespace tolvern::frontend {
namespace {

void appendString(std::string* out, const std::string& text) {
  *out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          *out += escaped;
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
  *out += '"';
}

std::string isoDate(const Date& date) {
  time_t unixTime = static_cast<time_t>(floor(date.seconds + kReferenceInstantUnixSeconds));
  struct tm fields;
  gmtime_r(&unixTime, &fields);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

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

void append(std::string* out, const Value& value, bool pretty, int depth) {
  auto newline = [&](int level) {
    if (!pretty) return;
    *out += '\n';
    out->append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (value.type()) {
    case Value::Type::String: appendString(out, value.string()); break;
    case Value::Type::Integer: {
      const Integer& i = value.integerValue();
      *out += i.isUnsigned ? std::to_string(static_cast<uint64_t>(i.bits)) : std::to_string(i.bits);
      break;
    }
    case Value::Type::Real: {
      if (!isfinite(value.real())) {
        *out += "null";
        break;
      }
      char text[32];
      snprintf(text, sizeof text, "%.17g", value.real());
      *out += text;
      break;
    }
    case Value::Type::Boolean: *out += value.boolean() ? "true" : "false"; break;
    case Value::Type::Date: appendString(out, isoDate(value.date())); break;
    case Value::Type::Data: appendString(out, base64(value.data().bytes)); break;
    case Value::Type::Array: {
      const Array& items = value.array();
      *out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) *out += ',';
        newline(depth + 1);
        append(out, items[i], pretty, depth + 1);
      }
      if (!items.empty()) newline(depth);
      *out += ']';
      break;
    }
    case Value::Type::Dictionary: {
      const Dictionary& entries = value.dictionary();
      *out += '{';
      bool first = true;
      for (const auto& [key, item] : entries) {
        if (!first) *out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, key);
        *out += pretty ? ": " : ":";
        append(out, item, pretty, depth + 1);
      }
      if (!entries.empty()) newline(depth);
      *out += '}';
      break;
    }
  }
}

}  // namespace

Value jsonNull() { return Value(std::numeric_limits<double>::quiet_NaN()); }

std::string toJson(const Value& value, bool pretty) {
  std::string out;
  append(&out, value, pretty, 0);
  return out;
}

}  // namespace tolvern::frontend
