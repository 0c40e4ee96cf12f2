#include "frontend/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Reals in their shortest exact form, the infinities as null, text as it
// stands (a byte that is no UTF-8, which no reader of ours makes, as U+FFFD).
TEST(JsonTest, RealsAndTextAsJsonReadersTakeThem) {
  Value value = Array{Value(0.1), Value(1e300), Value(std::numeric_limits<double>::infinity()),
                      Value(-0.0), Value("caf\u00e9"), Value("a\xff" "b")};
  EXPECT_EQ(toJson(value, false), "[0.1,1e+300,null,-0.0,\"caf\u00e9\",\"a\ufffdb\"]");
}

}  // namespace
}  // namespace tolvern::frontend
