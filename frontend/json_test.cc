/*
 * Checks the exact JSON text written for a dictionary holding many kinds of value, compact and
 * then indented.
 */
#include "frontend/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvern::frontend {
namespace {

TEST(JsonTest, WritesEachKindOfValue) {
  Value value = Dictionary{
      {"text", "a \"quoted\"\\ line\n\x01"},
      {"count", 3},
      {"big", Value::unsignedInteger(18446744073709551615ull)},
      {"ratio", 0.5},
      {"nan", std::nan("")},
      {"yes", true},
      {"when", Date{0}},
      {"bytes", Data{{'a', 'b', 'c', 'd'}}},
      {"list", Array{Value(1), Value("x")}},
      {"empty", Array{}},
  };
  // Four data bytes leave one over after the first group of three, hence the two padding signs;
  // NaN has no JSON form and becomes null.
  EXPECT_EQ(toJson(value, false),
            "{\"text\":\"a \\\"quoted\\\"\\\\ line\\n\\u0001\",\"count\":3,"
            "\"big\":18446744073709551615,\"ratio\":0.5,\"nan\":null,\"yes\":true,"
            "\"when\":\"2001-01-01T00:00:00Z\",\"bytes\":\"YWJjZA==\",\"list\":[1,\"x\"],"
            "\"empty\":[]}");
  EXPECT_EQ(toJson(Value(Dictionary{{"a", Array{Value(1)}}})), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace tolvern::frontend
