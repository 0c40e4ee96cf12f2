// Property-list values: the unit of all stored configuration, of the job
// dictionary form and of what is exchanged between processes.
//
// A Value is one of string, integer, real, boolean, date, data, array or
// dictionary, nested to any depth. Absence is expressed by the caller with
// std::optional<Value> or a null `const Value*`, never by a kind of its own, so
// "absent" stays distinct from "empty".
//
// Dictionaries keep insertion order for enumeration; the XML writer sorts
// keys itself. Integers cover -2^63 .. 2^64-1 as property lists do: values
// above INT64_MAX are kept as unsigned.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvern {

class Value;

using Array = std::vector<Value>;

/// An instant as seconds since the reference instant 2001-01-01 00:00:00 UTC.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

/// Raw bytes.
struct Data {
  std::vector<uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

/// An integer of the property-list range. `isUnsigned` is set only for values
/// above INT64_MAX, whose bits are then read as uint64_t.
struct Integer {
  int64_t bits = 0;
  bool isUnsigned = false;
  bool operator==(const Integer&) const = default;
};

/// String-keyed map that keeps insertion order. Keys are unique: setting an
/// existing key replaces its value in place.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  /// The value under `key`, or null when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  void set(std::string key, Value value);
  /// Makes room for `count` entries in all (a readers' speed-up; no effect
  /// on contents).
  void reserve(size_t count);
  /// Appends an entry whose key the caller has made sure is not present
  /// (a reader that checks uniqueness itself); anyone else uses set().
  void appendNew(std::string key, Value value);
  /// A dictionary of `entries`, in their order, whose keys the caller has
  /// made sure are unique (the same use as appendNew, without moving each
  /// entry again).
  static Dictionary fromUniqueEntries(std::vector<Entry> entries);
  /// Removes `key`; true when it was present.
  bool erase(std::string_view key);

  // Defined after Value, which must be complete for them (clang insists).
  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

  Value() : v_(std::string()) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(int v) : v_(Integer{v, false}) {}
  Value(long v) : v_(Integer{v, false}) {}
  Value(long long v) : v_(Integer{v, false}) {}
  Value(Integer v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(tolvern::Date d) : v_(d) {}
  Value(tolvern::Data d) : v_(std::move(d)) {}
  Value(tolvern::Array a) : v_(std::move(a)) {}
  Value(tolvern::Dictionary d) : v_(std::move(d)) {}

  static Value unsignedInteger(uint64_t v);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isString() const { return type() == Type::String; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  bool isBoolean() const { return type() == Type::Boolean; }
  /// Integer, real or boolean: CF's "number".
  bool isNumber() const { return isInteger() || isReal() || isBoolean(); }
  bool isDate() const { return type() == Type::Date; }
  bool isData() const { return type() == Type::Data; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access; the caller checks the type first (undefined otherwise,
  // checked by an assertion in debug builds).
  const std::string& string() const { return std::get<std::string>(v_); }
  const Integer& integerValue() const { return std::get<Integer>(v_); }
  double real() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const tolvern::Date& date() const { return std::get<tolvern::Date>(v_); }
  const tolvern::Data& data() const { return std::get<tolvern::Data>(v_); }
  const tolvern::Array& array() const { return std::get<tolvern::Array>(v_); }
  tolvern::Array& array() { return std::get<tolvern::Array>(v_); }
  const tolvern::Dictionary& dictionary() const { return std::get<tolvern::Dictionary>(v_); }
  tolvern::Dictionary& dictionary() { return std::get<tolvern::Dictionary>(v_); }

  // Number coercions as CF's NSNumber does them: any number kind converts.
  // Non-numbers give 0 / false.
  int64_t asInt64() const;
  double asDouble() const;
  bool asBool() const;

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  std::variant<std::string, Integer, double, bool, tolvern::Date, tolvern::Data,
               tolvern::Array, tolvern::Dictionary>
      v_;
};

inline void Dictionary::reserve(size_t count) { entries_.reserve(count); }
inline void Dictionary::appendNew(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}
inline Dictionary Dictionary::fromUniqueEntries(std::vector<Entry> entries) {
  Dictionary dictionary;
  dictionary.entries_ = std::move(entries);
  return dictionary;
}
inline size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const {
  return entries_.begin();
}
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const {
  return entries_.end();
}

/// The name of a value kind, for log lines ("string", "integer", ...).
const char* typeName(Value::Type type);

}  // namespace tolvern
