/*
 * Checks the dictionary's ordering and key handling, then how values convert between number kinds
 * and when they compare equal. Each test builds its values directly, with no shared fixture.
 */
#include "platform/value.h"

#include <gtest/gtest.h>

namespace tolvern {
namespace {

TEST(DictionaryTest, KeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d{{"b", 1}, {"a", 2}};
  d.set("c", 3);
  // Changes the value's kind as well; "b" must still come first in the key list.
  d.set("b", "x");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_NE(d.find("b"), nullptr);
  EXPECT_EQ(d.find("b")->string(), "x");
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_EQ(d.find("a"), nullptr);
}

TEST(DictionaryTest, EqualityIgnoresOrder) {
  EXPECT_EQ((Dictionary{{"a", 1}, {"b", 2}}), (Dictionary{{"b", 2}, {"a", 1}}));
  EXPECT_NE((Dictionary{{"a", 1}}), (Dictionary{{"a", 2}}));
}

TEST(ValueTest, NumberCoercions) {
  // Holds a value and what asInt64(), asDouble() and asBool() should give. Reals truncate toward
  // zero, so -2.9 gives -2, and the string "12" is not parsed.
  struct Case {
    Value v;
    int64_t i;
    double d;
    bool b;
  } cases[] = {
      {Value(7), 7, 7.0, true},          {Value(2.9), 2, 2.9, true},
      {Value(-2.9), -2, -2.9, true},     {Value(true), 1, 1.0, true},
      {Value(false), 0, 0.0, false},     {Value("12"), 0, 0.0, false},
      {Value::unsignedInteger(UINT64_MAX), -1, 18446744073709551615.0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.asInt64(), c.i);
    EXPECT_DOUBLE_EQ(c.v.asDouble(), c.d);
    EXPECT_EQ(c.v.asBool(), c.b);
  }
  EXPECT_TRUE(Value::unsignedInteger(UINT64_MAX).integerValue().isUnsigned);
  EXPECT_FALSE(Value::unsignedInteger(5).integerValue().isUnsigned);
}

TEST(ValueTest, KindsAreDistinct) {
  // Equality compares the kind before the content, so 1, true and 1.0 differ although they convert
  // to the same number.
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(""), Value(Array{}));
  EXPECT_EQ(Value(Array{1, "a"}), Value(Array{1, "a"}));
}

}  // namespace
}  // namespace tolvern
