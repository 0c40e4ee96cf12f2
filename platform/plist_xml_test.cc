#include "platform/plist_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using testing::RunOptions;
using testing::runProcess;

constexpr char kPython[] = "/usr/bin/python3";

Data bytesUpTo(int n) {
  Data d;
  for (int i = 0; i < n; ++i) d.bytes.push_back(static_cast<uint8_t>(i));
  return d;
}

// Wraps `v` in `levels` single-element arrays.
Value nestedInArrays(Value v, int levels) {
  for (int i = 0; i < levels; ++i) v = Value(Array{std::move(v)});
  return v;
}

std::string pyNestedInArrays(const std::string& expr, int levels) {
  std::string s = expr;
  for (int i = 0; i < levels; ++i) s = "[" + s + "]";
  return s;
}

struct WriterCase {
  const char* name;
  Value value;
  std::string python;     // the same value as a Python expression
  bool sortKeys = true;   // false: the Python dict is already in the expected order
};

// Reals: plistlib writes repr() (0.1, 1.0); CF writes %.17g
// (0.10000000000000001, 1). We write the CF form, so the reference output is
// plistlib's with its reals formatted by %.17g through the float subclass R.
std::vector<WriterCase> writerCases() {
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"EmptyStringRoot", Value(""), "''"},
      {"BooleanRoot", Value(true), "True"},
      {"NestedAndEmptyContainers",
       Value(Dictionary{{"b", Array{1, "x", true, false}},
                        {"a", Dictionary{{"z", Dictionary{}}, {"y", Array{}}}}}),
       "{'b': [1, 'x', True, False], 'a': {'z': {}, 'y': []}}"},
      {"IntegerRange",
       Value(Array{0, -1, Value(Integer{INT64_MIN, false}), Value(Integer{INT64_MAX, false}),
                   Value::unsignedInteger(UINT64_MAX)}),
       "[0, -1, -2**63, 2**63 - 1, 2**64 - 1]"},
      {"RealsInCfForm", Value(Array{0.1, 1.0, -2.5, 1e100, 1e-7, 123456789.0, 0.0, -0.0, inf, -inf,
                                    std::nan("")}),
       "[R(0.1), R(1.0), R(-2.5), R(1e100), R(1e-7), R(123456789.0), R(0.0), R(-0.0), "
       "R(float('inf')), R(float('-inf')), R(float('nan'))]"},
      {"Dates",
       Value(Array{Date{0}, Date{219886364}, Date{-1e9}, Date{-978307200.0}, Date{0.75},
                   Date{-0.5}, Date{8e9}}),
       "[D(0), D(219886364), D(-10**9), D(-978307200), D(0), D(-1), D(8 * 10**9)]"},
      {"DataAtRoot", Value(bytesUpTo(200)), "bytes(range(200))"},
      {"DataPaddingAndEmpty", Value(Array{bytesUpTo(0), bytesUpTo(1), bytesUpTo(2), bytesUpTo(3)}),
       "[b'', bytes(range(1)), bytes(range(2)), bytes(range(3))]"},
      {"DataDepth1", nestedInArrays(bytesUpTo(200), 1), pyNestedInArrays("bytes(range(200))", 1)},
      {"DataDepth3", nestedInArrays(bytesUpTo(200), 3), pyNestedInArrays("bytes(range(200))", 3)},
      {"DataDepth7ExactLines", nestedInArrays(bytesUpTo(45), 7),
       pyNestedInArrays("bytes(range(45))", 7)},
      {"DataDepth9ShortestLines", nestedInArrays(bytesUpTo(100), 9),
       pyNestedInArrays("bytes(range(100))", 9)},
      {"DataInDictionary", Value(Dictionary{{"k", Dictionary{{"blob", bytesUpTo(120)}}}}),
       "{'k': {'blob': bytes(range(120))}}"},
      {"EscapedText",
       Value(Array{"a & b < c > d", "quote \" and ' apos", "&amp; already", "]]>"}),
       "['a & b < c > d', 'quote \" and \\' apos', '&amp; already', ']]>']"},
      {"NonAsciiAndNonBmp", Value(Array{"Gr\u00fc\u00dfe, \u65e5\u672c", "\U0001F600 smile"}),
       "['Gr\\u00fc\\u00dfe, \\u65e5\\u672c', '\\U0001F600 smile']"},
      {"EscapedKeys", Value(Dictionary{{"<&>", 1}, {"a>b", 2}}), "{'<&>': 1, 'a>b': 2}"},
      {"KeysInCodeUnitOrder",
       Value(Dictionary{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"\u00e9", 5}, {"", 6}}),
       "{'b': 1, 'a': 2, 'B': 3, 'aa': 4, '\\u00e9': 5, '': 6}"},
      // CF compares UTF-16 code units: U+1F600 (D83D DE00) sorts before
      // U+FF01, where code-point order (plistlib's sort) puts it after. The
      // Python dict is therefore given in CF's order and not sorted.
      {"SupplementaryKeySortsBeforeHighBmp",
       Value(Dictionary{{"\uFF01", 2}, {"\U0001F600", 1}, {"\u00e9", 0}}),
       "{'\\u00e9': 0, '\\U0001F600': 1, '\\uFF01': 2}", false},
  };
}

bool pythonHasPlistlib() {
  RunOptions run;
  run.argv = {kPython, "-c", "import plistlib"};
  return runProcess(run).exitStatus() == 0;
}

// plistlib's output for every case, in order, each followed by a NUL.
std::vector<std::string> plistlibOutputs(const std::vector<WriterCase>& cases) {
  std::string script =
      "import plistlib, sys, datetime\n"
      "class R(float):\n"
      "    def __repr__(self): return '%.17g' % self\n"
      "def D(s): return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=s)\n"
      "cases = [\n";
  for (const auto& c : cases)
    script += "  (" + c.python + ", " + (c.sortKeys ? "True" : "False") + "),\n";
  script +=
      "]\n"
      "for v, sort in cases:\n"
      "    sys.stdout.buffer.write(plistlib.dumps(v, sort_keys=sort) + b'\\0')\n";
  RunOptions run;
  run.argv = {kPython, "-c", script};
  const auto result = runProcess(run);
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  std::vector<std::string> outputs;
  size_t start = 0;
  for (size_t nul; (nul = result.out.find('\0', start)) != std::string::npos; start = nul + 1)
    outputs.push_back(result.out.substr(start, nul - start));
  return outputs;
}

TEST(PlistWriterTest, MatchesPlistlibByteForByte) {
  if (!pythonHasPlistlib()) GTEST_SKIP() << kPython << " has no plistlib";
  const auto cases = writerCases();
  const auto expected = plistlibOutputs(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(writeXmlPropertyList(cases[i].value), expected[i]) << cases[i].name;
}

TEST(PlistWriterTest, ExactLayoutOfASmallDictionary) {
  const Value v(Dictionary{{"name", "Daily"}, {"days", 1}, {"list", Array{}}});
  EXPECT_EQ(writeXmlPropertyList(v),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>days</key>\n"
            "\t<integer>1</integer>\n"
            "\t<key>list</key>\n"
            "\t<array/>\n"
            "\t<key>name</key>\n"
            "\t<string>Daily</string>\n"
            "</dict>\n"
            "</plist>\n");
}

}  // namespace
}  // namespace tolvern
