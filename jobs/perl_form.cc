#include "jobs/perl_form.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/calendar_date.h"

namespace tolvern {
namespace {

// A double-quoted Perl string literal whose value is exactly `text`'s bytes.
// Everything Perl would interpolate or end the literal on is escaped, and
// control characters become escapes so the form stays on one line (and an
// environment variable can hold it: a NUL byte would cut it short).
std::string perlStringLiteral(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '@': out += "\\@"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Perl has no literal for infinities and NaN; these expressions give them
// also under `use strict`, where barewords such as inf are refused.
std::string realText(double real) {
  if (std::isnan(real)) return "(9**9**9-9**9**9)";
  if (std::isinf(real)) return real > 0 ? "(9**9**9)" : "(-9**9**9)";
  return numberStringValue(Value(real));
}

}  // namespace

std::string numberStringValue(const Value& number) {
  char text[64];
  if (number.isBoolean()) return number.boolean() ? "1" : "0";
  if (number.isReal()) {
    std::snprintf(text, sizeof text, "%0.16g", number.real());
    return text;
  }
  if (number.isInteger()) {
    const Integer& integer = number.integerValue();
    if (integer.isUnsigned) {
      std::snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(integer.bits));
    } else {
      std::snprintf(text, sizeof text, "%" PRId64, integer.bits);
    }
    return text;
  }
  return "0";
}

std::string dataDescription(const Data& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < data.bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += kHex[data.bytes[i] >> 4];
    out += kHex[data.bytes[i] & 0xf];
  }
  out += '>';
  return out;
}

std::string descriptionForPerl(const Value& value) {
  switch (value.type()) {
    case Value::Type::String:
      return "\\" + perlStringLiteral(value.string());
    case Value::Type::Integer:
    case Value::Type::Boolean:
      return "\\" + numberStringValue(value);
    case Value::Type::Real:
      return "\\" + realText(value.real());
    case Value::Type::Date:
      return "\\\"" + CalendarDate(value.date()).description() + "\"";
    case Value::Type::Data:
      return "\\\"" + dataDescription(value.data()) + "\"";
    case Value::Type::Array: {
      std::string out = "[";
      bool first = true;
      for (const Value& element : value.array()) {
        if (!first) out += ',';
        first = false;
        out += descriptionForPerl(element);
      }
      return out + "]";
    }
    case Value::Type::Dictionary: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, element] : value.dictionary()) {
        if (!first) out += ',';
        first = false;
        out += perlStringLiteral(key);
        out += " => ";
        out += descriptionForPerl(element);
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace tolvern
