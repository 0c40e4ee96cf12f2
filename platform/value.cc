/*
 * Implements the insertion-ordered dictionary and the number conversions of Value. Dictionary
 * keeps its entries in a vector and looks keys up by linear scan; set() relies on find() to keep
 * keys unique, and equality relies on that uniqueness. The conversions switch on the kind held and
 * give 0 or false for non-numbers.
 */
#include "platform/value.h"

#include <cmath>

namespace tolvern {

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set() folds duplicates: {"a", 1}, {"a", 2} leaves one entry with value 2.
  for (const auto& e : entries) set(e.first, e.second);
}

// The pointer leads into the entry vector, so adding or erasing entries can invalidate it.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries move up and keep their order. The iterator is invalid afterwards, hence the
      // immediate return; unique keys mean no second match.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Equality ignores order, as for CF dictionaries.
bool Dictionary::operator==(const Dictionary& other) const {
  // With equal sizes and unique keys, finding each of our keys in the other is enough. It also
  // keeps the index into other.entries_ in range.
  if (size() != other.size()) return false;
  // Two forms of one thing mostly hold their keys in the same order: the
  // entry in the same place is tried before the key is looked for.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const Entry& same = other.entries_[i];
    const Value* o = same.first == e.first ? &same.second : other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}

Value Value::unsignedInteger(uint64_t v) {
  // UINT64_MAX is stored as bits -1 with the flag set, 5 as plain 5, so equal numbers have equal
  // forms.
  return Value(Integer{static_cast<int64_t>(v), v > static_cast<uint64_t>(INT64_MAX)});
}

int64_t Value::asInt64() const {
  switch (type()) {
    // Values above INT64_MAX wrap: UINT64_MAX gives -1.
    case Type::Integer: return integerValue().bits;
    case Type::Real: {
      double d = real();
      // NaN fails both comparisons below and would reach the cast, which is undefined for it.
      if (std::isnan(d)) return 0;
      // The constant is 2^63, as INT64_MAX has no exact double; casting from there up would be
      // undefined.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::Boolean: return boolean() ? 1 : 0;
    default: return 0;
  }
}

double Value::asDouble() const {
  switch (type()) {
    case Type::Integer: {
      const Integer& i = integerValue();
      return i.isUnsigned ? static_cast<double>(static_cast<uint64_t>(i.bits))
                          : static_cast<double>(i.bits);
    }
    case Type::Real: return real();
    case Type::Boolean: return boolean() ? 1.0 : 0.0;
    default: return 0;
  }
}

bool Value::asBool() const {
  switch (type()) {
    case Type::Integer: return integerValue().bits != 0;
    // Tests the real itself, so 0.5 is true although asInt64() gives 0.
    case Type::Real: return real() != 0;
    case Type::Boolean: return boolean();
    default: return false;
  }
}

const char* typeName(Value::Type type) {
  switch (type) {
    case Value::Type::String: return "string";
    case Value::Type::Integer: return "integer";
    case Value::Type::Real: return "real";
    case Value::Type::Boolean: return "boolean";
    case Value::Type::Date: return "date";
    case Value::Type::Data: return "data";
    case Value::Type::Array: return "array";
    case Value::Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

}  // namespace tolvern
