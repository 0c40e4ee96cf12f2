/*
 * Checks the XML property list writer and reader against each other, against fixed texts and,
 * where Python is present, against plistlib. Tables of named cases feed loops: a value is written
 * and compared byte for byte, or a document is parsed and compared with an expected value or an
 * exact "line N: reason" message. Selective reads are held to the result of the whole read on the
 * same document. Values travel to Python as expressions in a generated script, and its output
 * comes back through a pipe to be split into records.
 */
#include "platform/plist_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using testing::RunOptions;
using testing::runProcess;

// The tests that run this interpreter first ask pythonHasPlistlib() and skip themselves when the
// answer is no, so the remaining tests still pass judgement on a machine without it.
constexpr char kPython[] = "/usr/bin/python3";

}  // namespace

// Failures show values as the XML we would write for them.
void PrintTo(const Value& value, std::ostream* os) { *os << "\n" << writeXmlPropertyList(value); }

namespace {

// Gives the bytes 0, 1, 2 and so on, n of them, matching Python's bytes(range(n)). The cast wraps
// above 255, so n = 300 ends with 0 to 43 again. Python refuses a range that passes 255, so cases
// shared with a Python expression must keep n at 256 or below.
Data bytesUpTo(int n) {
  Data d;
  for (int i = 0; i < n; ++i) d.bytes.push_back(static_cast<uint8_t>(i));
  return d;
}

// Wraps `v` in `levels` single-element arrays.
Value nestedInArrays(Value v, int levels) {
  // Each round makes the value so far the single element of a new array, so the original ends up
  // `levels` deep; with 0 levels it comes back unchanged.
  for (int i = 0; i < levels; ++i) v = Value(Array{std::move(v)});
  return v;
}

// Text counterpart of nestedInArrays(): the expression "x" at 3 levels becomes "[[[x]]]". A writer
// case must pass the same level count to both, or the two sides describe different values.
std::string pyNestedInArrays(const std::string& expr, int levels) {
  std::string s = expr;
  for (int i = 0; i < levels; ++i) s = "[" + s + "]";
  return s;
}

// One value in two notations. The Python text is pasted unchanged into the script of
// plistlibOutputs(), so it must be a single expression and may use what that script defines: R for
// reals, D for dates and the datetime module.
struct WriterCase {
  const char* name;
  Value value;
  std::string python;     // the same value as a Python expression
  bool sortKeys = true;   // false: the Python dict is already in the expected order
};

// Reals: plistlib writes repr() (0.1, 1.0, inf); CF writes %.17g
// (0.10000000000000001, 1) but for zero ("0.0", "-0.0") and the infinities
// ("+infinity", "-infinity"). We write the CF form, so the reference output
// is plistlib's with its reals formatted that way through the float
// subclass R.
std::vector<WriterCase> writerCases() {
  // The writer spells this "+infinity", whereas Python's repr() gives "inf"; the R class in the
  // script bridges the difference.
  const double inf = std::numeric_limits<double>::infinity();
  // Several entries sit on edges. Dates are written in whole seconds rounded down, so 0.75 pairs
  // with D(0) and -0.5 with D(-1). Base64 lines get shorter as indentation grows: 45 bytes make 60
  // characters, which at depth 7 fill three lines of 20 exactly, and at depth 9 the width has
  // reached its minimum of 16. Each C++ value and its Python text must be changed together.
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
                   Date{-0.5}, Date{8e9}, Date{kFirstDateSeconds}, Date{kLastDateSeconds}}),
       "[D(0), D(219886364), D(-10**9), D(-978307200), D(0), D(-1), D(8 * 10**9), "
       "datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59)]"},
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
       Value(Array{"a & b < c > d", "quote \" and ' apos", "&amp; already", "]]>",
                   "a longer text without any, then & and <x> near the end"}),
       "['a & b < c > d', 'quote \" and \\' apos', '&amp; already', ']]>', "
       "'a longer text without any, then & and <x> near the end']"},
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

// Importing the module and looking at the exit status also catches an interpreter that starts but
// lacks plistlib.
bool pythonHasPlistlib() {
  RunOptions run;
  run.argv = {kPython, "-c", "import plistlib"};
  return runProcess(run).exitStatus() == 0;
}

// plistlib's output for every case, in order, each followed by a NUL.
std::vector<std::string> plistlibOutputs(const std::vector<WriterCase>& cases) {
  // plistlib writes a float through repr(), so overriding __repr__ in R is enough to change the
  // format. NaN is tested first, as the one value unequal to itself. Zero needs its own branch
  // because %.17g would give "0", and its sign is read from the text because -0.0 == 0. The
  // float(self) there drops back to the plain type, since str() of an R would call this same
  // __repr__ again. D counts seconds from 2001-01-01, the reference instant of Date.
  std::string script =
      "import plistlib, sys, datetime\n"
      "class R(float):\n"
      "    def __repr__(self):\n"
      "        if self != self: return 'nan'\n"
      "        if self in (float('inf'), float('-inf')):\n"
      "            return '+infinity' if self > 0 else '-infinity'\n"
      "        if self == 0: return '-0.0' if str(float(self))[0] == '-' else '0.0'\n"
      "        return '%.17g' % self\n"
      "def D(s): return datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=s)\n"
      "cases = [\n";
  // Each case becomes a tuple such as "(True, True),": the value, then whether plistlib is to sort
  // the keys. Only a case whose dict is already in UTF-16 code unit order passes False.
  for (const auto& c : cases)
    script += "  (" + c.python + ", " + (c.sortKeys ? "True" : "False") + "),\n";
  // The NUL works as a terminator because XML text cannot contain one, so it cannot turn up inside
  // an output. Writing to sys.stdout.buffer keeps the bytes as plistlib made them, with no text
  // encoding step between.
  script +=
      "]\n"
      "for v, sort in cases:\n"
      "    sys.stdout.buffer.write(plistlib.dumps(v, sort_keys=sort) + b'\\0')\n";
  // All cases go through one interpreter run, which spares a process start for each. The price is
  // that an exception in one case ends the output there and leaves the later cases without a
  // result.
  RunOptions run;
  run.argv = {kPython, "-c", script};
  const auto result = runProcess(run);
  // An ASSERT macro returns from the function without a value, so it cannot stand in a function
  // that returns a vector. The failure is recorded here and the short list is returned; callers
  // must compare its size with the number of cases before they index it.
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  std::vector<std::string> outputs;
  size_t start = 0;
  // Each output runs from `start` up to the next NUL. For "a\0b\0" the loop takes "a" with the NUL
  // at 1, moves to 2, takes "b" with the NUL at 3, and then finds no more. Bytes after the last
  // NUL belong to an unfinished record and are dropped.
  for (size_t nul; (nul = result.out.find('\0', start)) != std::string::npos; start = nul + 1)
    outputs.push_back(result.out.substr(start, nul - start));
  return outputs;
}

// The strictest writer check: header, indentation, key order, number forms and base64 wrapping
// must all agree with the reference output, since a single differing byte fails the case.
TEST(PlistWriterTest, MatchesPlistlibByteForByte) {
  if (!pythonHasPlistlib()) GTEST_SKIP() << kPython << " has no plistlib";
  const auto cases = writerCases();
  const auto expected = plistlibOutputs(cases);
  // Stops here when the script ended early, because the loop below reads expected[i] for every
  // case.
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(writeXmlPropertyList(cases[i].value), expected[i]) << cases[i].name;
}

// Needs no Python, so the basic layout stays covered where the comparison with plistlib is
// skipped. The keys are given as name, days, list and must come out as days, list, name. The root
// dictionary is not indented inside <plist>, its entries take one tab, and an empty array becomes
// a single <array/> tag.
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

// ---------------------------------------------------------------------------
// Reader

constexpr char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A complete document around `body`, which starts on line 4.
std::string plist(const std::string& body) {
  return std::string(kHeader) + "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// The innermost array is written as a start and an end tag with nothing between them. The level
// count equals the depth the reader counts when this is the root value: nestedArrays(512) is still
// accepted and 513 is refused.
std::string nestedArrays(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "<array>";
  for (int i = 0; i < levels; ++i) s += "</array>";
  return s;
}

// The value that nestedArrays() with the same count describes. The loop starts at 1 because the
// empty array in the middle is already the first level: for 3 levels it wraps twice.
Value nestedEmptyArrays(int levels) {
  Value v{Array{}};
  for (int i = 1; i < levels; ++i) v = Value(Array{std::move(v)});
  return v;
}

// ASCII `text` in UTF-16, little-endian, without a byte order mark.
std::string utf16LittleEndian(std::string_view text) {
  // The braces build a string of two characters, the ASCII code as low byte and then a zero, so
  // "<" becomes 3C 00. This holds for ASCII only; other characters would need a real conversion.
  std::string out;
  for (const char c : text) out += std::string{c, '\0'};
  return out;
}

// An accepted document and the value it must give; `name` serves failure messages only.
struct ReadCase {
  const char* name;
  std::string input;
  Value expected;
};

TEST(PlistReaderTest, AcceptsTheFormsCfAccepts) {
  // Integers above INT64_MAX, such as 9223372036854775808, are expected as unsigned values. Reals
  // out of range do not fail: 1e999 becomes infinity and -1e-400 becomes -0.0. In <data>, AAECAw==
  // stands for the bytes 0 to 3, and AAE without its padding still gives 0 and 1. One literal is
  // split before "Aw==" because a hex escape takes every hex digit that follows, so \xa9A would be
  // read as one escape.
  const ReadCase cases[] = {
      {"IntegerWithSpaceAndSign", plist("<array><integer> 42 </integer><integer>+7</integer>"
                                        "<integer>-0</integer></array>"),
       Value(Array{42, 7, 0})},
      {"IntegerHex", plist("<integer>0x1F</integer>"), Value(31)},
      {"IntegerLimits",
       plist("<array><integer>-9223372036854775808</integer>"
             "<integer>9223372036854775807</integer><integer>9223372036854775808</integer>"
             "<integer>18446744073709551615</integer></array>"),
       Value(Array{Value(Integer{INT64_MIN, false}), Value(Integer{INT64_MAX, false}),
                   Value::unsignedInteger(uint64_t{1} << 63), Value::unsignedInteger(UINT64_MAX)})},
      {"RealForms",
       plist("<array><real> 2.5 </real><real>+infinity</real><real>-inf</real><real>INF</real>"
             "<real>1e999</real><real>-1e-400</real><real>1</real><real>.5</real></array>"),
       Value(Array{2.5, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity(), -0.0, 1.0, 0.5})},
      {"Dates",
       plist("<array><date>2001-01-01T00:00:00Z</date><date>2007-12-20T23:32:44Z</date>"
             "<date>0001-01-01T00:00:00Z</date><date>2000-02-29T12:00:00Z</date></array>"),
       Value(Array{Date{0}, Date{219886364}, Date{-63113904000.0}, Date{-26481600.0}})},
      {"DataWithWhitespaceAndWithoutPadding",
       plist("<array><data>\n\tAA\n EC\tAw==\n</data><data>AAE</data><data></data><data/>"
             "</array>"),
       Value(Array{Data{{0, 1, 2, 3}}, Data{{0, 1}}, Data{}, Data{}})},
      {"PredefinedEntitiesAndCharacterReferences",
       plist("<string>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#x1F600;&#0;</string>"),
       Value(std::string("&<>\"'AB\U0001F600") + std::string(1, '\0'))},
      {"CdataAndCommentsInText", plist("<string>x<![CDATA[a<b&]]>&amp;<!-- note -->y</string>"),
       Value("xa<b&&y")},
      {"CarriageReturnsAndWhitespaceKept", plist("<array><string>a\r\nb\r</string>"
                                                 "<string>  </string><string/></array>"),
       Value(Array{"a\r\nb\r", "  ", ""})},
      {"ControlCharactersKept", plist("<string>\x01\x1f\t</string>"), Value("\x01\x1f\t")},
      {"ValueWithoutPlistAroundIt", "<?xml version=\"1.0\"?>\n<dict><key>a</key><true/></dict>",
       Value(Dictionary{{"a", true}})},
      {"DtdInternalSubsetWithoutEntities",
       "<!DOCTYPE plist [<!ELEMENT plist ANY>]>\n<plist><string>x</string></plist>", Value("x")},
      {"DataSkipsWhatIsOutsideTheAlphabet", plist("<data>AA*E-C\xc3\xa9" "Aw==</data>"),
       Value(Data{{0, 1, 2, 3}})},
      {"Utf16LittleEndianWithoutByteOrderMark",
       utf16LittleEndian("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>"),
       Value(true)},
      {"BooleansEmptyEitherWay", plist("<array><true/><false></false><true> </true></array>"),
       Value(Array{true, false, true})},
      {"DuplicateKeyKeepsLastValue",
       plist("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
             "<key>a</key><integer>3</integer></dict>"),
       Value(Dictionary{{"a", 3}, {"b", 2}})},
      {"KeysWithEntitiesAndEmptyKey",
       plist("<dict><key>&lt;k&gt;</key><string>v</string><key/><string>e</string></dict>"),
       Value(Dictionary{{"<k>", "v"}, {"", "e"}})},
      {"NoDeclarationNoDoctype", "<plist><integer>1</integer></plist>", Value(1)},
      {"ByteOrderMarkAndComments",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><plist version=\"1.0\"><!-- c -->"
       "<string>x</string></plist><!-- c -->\n",
       Value("x")},
      {"DeepestNestingAllowed", plist(nestedArrays(kMaxPlistDepth)),
       nestedEmptyArrays(kMaxPlistDepth)},
  };
  for (const auto& c : cases) {
    Value v;
    std::string error;
    // The error text is streamed after the call has filled it in, so the failure message shows the
    // reader's own reason next to the case name.
    ASSERT_TRUE(parseXmlPropertyList(c.input, &v, &error)) << c.name << ": " << error;
    // Printing the parsed value as XML makes a mismatch readable in the document's own terms.
    EXPECT_EQ(v, c.expected) << c.name << "\n" << writeXmlPropertyList(v);
  }
}

// Small and large dictionaries are built differently; both keep the last
// value of a repeated key in the place where the key first appeared.
TEST(PlistReaderTest, RepeatedKeysInSmallAndLargeDictionaries) {
  // The two sizes are meant to fall on either side of the point where the reader changes its way
  // of building a dictionary. If that point moves, these numbers must still straddle it.
  for (const int keys : {5, 100}) {
    std::string body = "<dict>";
    // Key k0 gets 0, k1 gets 1 and so on, so a value's origin can be told from the number alone.
    for (int i = 0; i < keys; ++i)
      body += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    // The repeats come after all the other keys, and k0 changes from an integer to a string, so
    // both a new value and a new type must replace the old one.
    body += "<key>k0</key><string>last</string><key>k1</key><integer>-1</integer></dict>";
    Value v;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(plist(body), &v, &error)) << error;
    const Dictionary& d = v.dictionary();
    // Two entries were read on top of `keys` distinct ones; a larger size would mean that a repeat
    // was added instead of replacing the earlier entry.
    ASSERT_EQ(d.size(), static_cast<size_t>(keys)) << keys;
    // Walks the entries in stored order: k0 and k1 must still be first and second, with the values
    // from the end of the document.
    auto it = d.begin();
    EXPECT_EQ(it->first, "k0");
    EXPECT_EQ(it->second, Value("last"));
    ++it;
    EXPECT_EQ(it->first, "k1");
    EXPECT_EQ(it->second, Value(-1));
    // The last key was given once, so its value (4 or 99) shows that replacing the repeated ones
    // left other entries alone and that lookup by key still finds them.
    EXPECT_EQ(*d.find("k" + std::to_string(keys - 1)), Value(keys - 1));
  }
}

// Outside the declaration at the start, pugixml drops an instruction named
// "xml" without leaving a node, so a reader that skips whitespace between
// elements cannot tell the whitespace next to it from indentation.
TEST(PlistReaderTest, InstructionNamedXmlInTextKeepsTheWhitespaceAroundIt) {
  // Each document puts the instruction beside a blank or a line feed inside a <string>. Those
  // characters belong to the value, so "\n<?XML?>\n" must give two line feeds, with the upper-case
  // spelling treated alike. The last case has a true declaration behind a byte order mark as well,
  // which must not be confused with the later instruction.
  const ReadCase cases[] = {
      {"AfterText", plist("<string>ab<?xml x?>\n</string>"), Value("ab\n")},
      {"BeforeText", plist("<string> <?xml?>x</string>"), Value(" x")},
      {"OnBothSidesInAnArray", plist("<array><string>\n<?XML?>\n</string></array>"),
       Value(Array{"\n\n"})},
      {"InADictionaryValue", plist("<dict><key>k</key><string>a<?xml?> </string></dict>"),
       Value(Dictionary{{"k", "a "}})},
      {"AfterAByteOrderMarkAndDeclaration",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><plist><string>a<?xml?> </string></plist>",
       Value("a ")},
  };
  for (const auto& c : cases) {
    Value v;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(c.input, &v, &error)) << c.name << ": " << error;
    EXPECT_EQ(v, c.expected) << c.name;
  }
}

TEST(PlistReaderTest, NotANumberForms) {
  // Letter case and an optional sign make no difference to the outcome, which is a real that is
  // not a number.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    Value v;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(plist(std::string("<real>") + text + "</real>"), &v, &error))
        << text << ": " << error;
    // Must hold before real() is called on the value. The check then uses std::isnan because a NaN
    // compares unequal to itself, so a comparison with an expected NaN would say nothing.
    ASSERT_TRUE(v.isReal());
    EXPECT_TRUE(std::isnan(v.real())) << text;
  }
}

// The error is the complete message including its line, compared for equality, so rewording a
// message in the reader means changing it here too.
struct MalformedCase {
  const char* name;
  std::string input;
  std::string error;
};

// A function and not a local table because two tests use it: the whole read is checked against the
// messages, and the selective read is checked for agreement on the same documents. A case added
// here runs under both.
std::vector<MalformedCase> malformedCases() {
  return {
      {"Empty", "", "line 1: no root element"},
      {"OnlyWhitespace", "\n\n  ", "line 3: no root element"},
      {"Unclosed",
       std::string(kHeader) + "<plist version=\"1.0\">\n<dict>\n<key>a</key>\n<string>b</string>\n",
       "line 6: the document ends inside an element"},
      {"MismatchedEndTag", plist("<array>\n</dict>"),
       "line 5: end tag does not match the open element"},
      {"BadTag", plist("<array><1/></array>"), "line 4: malformed tag"},
      {"WrongRoot", "<foo/>", "line 1: root element is <foo>, expected <plist> or a value"},
      {"KeyAtRoot", "<key>a</key>", "line 1: root element is <key>, expected <plist> or a value"},
      {"TwoRoots", "<plist><true/></plist>\n<plist><true/></plist>",
       "line 2: more than one root element"},
      {"TextAfterRoot", "<plist><true/></plist>\njunk", "line 2: text outside the root element"},
      {"EntityDeclaration",
       "<!DOCTYPE plist [<!ENTITY x \"y\">]>\n<plist><string>&x;</string></plist>",
       "line 1: an entity declaration, which property lists do not allow"},
      {"NulInText", plist("<array>\n<string>a" + std::string(1, '\0') + "b</string></array>"),
       "line 5: a NUL character, which XML text cannot hold"},
      {"UnknownEncoding",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<plist><true/></plist>",
       "line 1: the declared encoding Shift_JIS is not one this reader knows"},
      {"Utf16NamedButNotUsed",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist><true/></plist>",
       "line 1: the declaration names UTF-16, but the text is not UTF-16"},
      {"Utf16LoneSurrogate",
       std::string("\xFF\xFE<\0p\0l\0i\0s\0t\0>\0\n\0<\0s\0>\0\x00\xD8", 26),
       "line 2: text is not valid UTF-16"},
      {"Utf16OddLength", std::string("\xFE\xFF\0<\0p\0", 7), "line 1: text is not valid UTF-16"},
      {"UnknownEntity", plist("<string>a&nbsp;b</string>"),
       "line 4: unknown entity or invalid character reference"},
      {"EntityOnLaterLine", plist("<string>a\nb\n&x;</string>"),
       "line 6: unknown entity or invalid character reference"},
      {"BareAmpersand", plist("<string>a & b</string>"),
       "line 4: '&' that does not start a reference"},
      {"SurrogateReference", plist("<string>&#xD800;</string>"),
       "line 4: unknown entity or invalid character reference"},
      {"ReferenceBeyondUnicode", plist("<string>&#x110000;</string>"),
       "line 4: unknown entity or invalid character reference"},
      {"EmptyReference", plist("<string>&#;</string>"),
       "line 4: unknown entity or invalid character reference"},
      {"InvalidUtf8", plist("<string>\n\xff</string>"), "line 5: text is not valid UTF-8"},
      {"OverlongUtf8", plist("<key>\xc0\x80</key>"), "line 4: <key> outside a <dict>"},
      {"OverlongUtf8InString", plist("<string>\xc0\x80</string>"),
       "line 4: text is not valid UTF-8"},
      {"EncodedSurrogate", plist("<string>\xed\xa0\x80</string>"),
       "line 4: text is not valid UTF-8"},
      {"TruncatedUtf8InCdata", plist("<string><![CDATA[\xe2\x82]]></string>"),
       "line 4: text is not valid UTF-8"},
      {"EmptyPlist", plist(""), "line 3: <plist> holds no value"},
      {"TwoValues", plist("<true/>\n<false/>"), "line 5: <plist> holds more than one value"},
      {"TextInPlist", plist("x<true/>"), "line 4: text outside a value in <plist>"},
      {"UnknownElement", plist("<array>\n<foo/></array>"), "line 5: unknown element <foo>"},
      {"NestedPlist", plist("<plist><true/></plist>"), "line 4: unknown element <plist>"},
      {"KeyOutsideDict", plist("<array><key>a</key></array>"), "line 4: <key> outside a <dict>"},
      {"ValueWithoutKey", plist("<dict>\n<string>x</string></dict>"),
       "line 5: expected <key> in <dict>, found <string>"},
      {"KeyWithoutValueAtEnd", plist("<dict><key>a</key><true/>\n<key>b</key></dict>"),
       "line 5: <key> without a value"},
      {"TwoKeysInARow", plist("<dict>\n<key>a</key><key>b</key><true/></dict>"),
       "line 5: <key> without a value"},
      {"TextInArray", plist("<array><true/>x</array>"), "line 4: text between the values of <array>"},
      {"TextInDict", plist("<dict>x<key>a</key><true/></dict>"),
       "line 4: text between the values of <dict>"},
      {"ElementInString", plist("<string>a<b/></string>"),
       "line 4: unexpected <b> inside <string>"},
      {"ElementInKey", plist("<dict><key><true/></key><true/></dict>"),
       "line 4: unexpected <true> inside <key>"},
      {"IntegerEmpty", plist("<integer/>"), "line 4: invalid <integer>"},
      {"IntegerNotANumber", plist("<integer>abc</integer>"), "line 4: invalid <integer>"},
      {"IntegerFraction", plist("<integer>1.5</integer>"), "line 4: invalid <integer>"},
      {"IntegerDoubleSign", plist("<integer>--1</integer>"), "line 4: invalid <integer>"},
      {"IntegerHexWithoutDigits", plist("<integer>0x</integer>"), "line 4: invalid <integer>"},
      {"IntegerInnerSpace", plist("<integer>1 2</integer>"), "line 4: invalid <integer>"},
      {"IntegerTooLarge", plist("<integer>18446744073709551616</integer>"),
       "line 4: <integer> out of range"},
      {"IntegerTooSmall", plist("<integer>-9223372036854775809</integer>"),
       "line 4: <integer> out of range"},
      {"RealEmpty", plist("<real></real>"), "line 4: invalid <real>"},
      {"RealTwoPoints", plist("<real>1.2.3</real>"), "line 4: invalid <real>"},
      {"RealHex", plist("<real>0x10</real>"), "line 4: invalid <real>"},
      {"RealDoubleSign", plist("<real>+-1</real>"), "line 4: invalid <real>"},
      {"RealWord", plist("<real>infinite</real>"), "line 4: invalid <real>"},
      {"DateMonth13", plist("<date>2007-13-01T00:00:00Z</date>"), "line 4: invalid <date>"},
      {"DateFebruary30", plist("<date>2007-02-30T00:00:00Z</date>"), "line 4: invalid <date>"},
      {"DateFebruary29NotLeap", plist("<date>1900-02-29T00:00:00Z</date>"),
       "line 4: invalid <date>"},
      {"DateWithSpace", plist("<date>2007-12-19 16:32:44Z</date>"), "line 4: invalid <date>"},
      {"DateWithoutZone", plist("<date>2007-12-19T16:32:44</date>"), "line 4: invalid <date>"},
      {"DateWithOffset", plist("<date>2007-12-19T16:32:44-0700</date>"), "line 4: invalid <date>"},
      {"DateShortYear", plist("<date>07-12-19T16:32:44Z</date>"), "line 4: invalid <date>"},
      {"DateHour24", plist("<date>2007-12-19T24:00:00Z</date>"), "line 4: invalid <date>"},
      {"DateYear10000", plist("<date>10000-01-01T00:00:00Z</date>"), "line 4: invalid <date>"},
      {"DateYearZero", plist("<date>0000-12-31T23:59:59Z</date>"), "line 4: invalid <date>"},
      {"DateNegativeYear", plist("<date>-0001-01-01T00:00:00Z</date>"), "line 4: invalid <date>"},
      {"DataSingleCharacter", plist("<data>A</data>"), "line 4: invalid base64 in <data>"},
      {"DataAfterPadding", plist("<data>AA=A</data>"), "line 4: invalid base64 in <data>"},
      {"DataTooMuchPadding", plist("<data>AAAA===</data>"), "line 4: invalid base64 in <data>"},
      {"DataPaddingMismatch", plist("<data>AAA==</data>"), "line 4: invalid base64 in <data>"},
      {"TrueWithContent", plist("<true>yes</true>"), "line 4: <true> must be empty"},
      {"TooDeep", plist("\n" + nestedArrays(kMaxPlistDepth + 1)),
       "line 5: nesting deeper than 512 levels"},
      {"HostileElementNameIsSanitized", plist("<a\xc3\xa9/>"),
       "line 4: unknown element <a?" "?>"},
  };
}

TEST(PlistReaderTest, RefusesMalformedInputWithLineAndReason) {
  for (const auto& c : malformedCases()) {
    // A recognisable starting value: finding it again after the call shows that a failed parse did
    // not store a partly built result.
    Value v("untouched");
    std::string error;
    // EXPECT lets the loop go on after a mismatch, so one run lists all the cases whose message or
    // outcome changed.
    EXPECT_FALSE(parseXmlPropertyList(c.input, &v, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(v, Value("untouched")) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Selective reads

// What the set-user-ID job launch asks of the store: three fields of each job.
PlistSelection jobFields() {
  // Reads from the outside in: of the root dictionary one key, of its array each element, of each
  // element three keys. key() and elements() return references to temporaries that live until the
  // end of this statement; returning by value copies the finished selection out of them. Binding
  // such a chain to a reference variable would leave it dangling.
  return PlistSelection().key(
      "Scheduled Jobs",
      PlistSelection().elements(PlistSelection().key("id").key("pathToScript").key("arguments")));
}

// A store-like document whose history holds `history` (a value's XML).
std::string storeDocument(const std::string& history) {
  return plist("<dict>\n<key>Job History</key>\n" + history +
               "\n<key>Scheduled Jobs</key>\n<array>\n<dict>\n"
               "<key>arguments</key><array><string>-r</string></array>\n"
               "<key>id</key><string>A</string>\n<key>logFileName</key><string>/l</string>\n"
               "<key>pathToScript</key><string>/bin/a</string>\n</dict>\n</array>\n</dict>");
}

TEST(PlistSelectiveReadTest, BuildsOnlyWhatIsAskedFor) {
  Value v;
  std::string error;
  // The unselected history comes first in the document, so the reader has to pass over a nested
  // value before it reaches anything it should build.
  ASSERT_TRUE(parseXmlPropertyList(
      storeDocument("<array><dict><key>Message</key><string>m</string></dict></array>"),
      jobFields(), &v, &error))
      << error;
  // Job History is gone from the root and logFileName from the job, while the arguments array is
  // complete because its key was named without a narrower selection.
  EXPECT_EQ(v, Value(Dictionary{{"Scheduled Jobs",
                                 Array{Dictionary{{"arguments", Array{"-r"}},
                                                  {"id", "A"},
                                                  {"pathToScript", "/bin/a"}}}}}));

  // What a selection does not restrict is built whole; a repeated selected
  // key keeps its last value in its first place, as the whole read does.
  const std::string document = plist(
      "<dict><key>b</key><dict><key>x</key><true/><key>y</key><false/></dict>"
      "<key>a</key><integer>1</integer><key>b</key><array><dict><key>x</key><real>2</real>"
      "<key>z</key><true/></dict><string>s</string></array></dict>");
  // The key b occurs twice, first as a dictionary and then as an array, while a is not selected at
  // all. The selection for b restricts array elements to their key x and says nothing about
  // dictionaries.
  ASSERT_TRUE(parseXmlPropertyList(
      document, PlistSelection().key("b", PlistSelection().elements(PlistSelection().key("x"))),
      &v, &error))
      << error;
  // The second b replaced the first. Its dictionary element keeps x and loses z, and the string
  // "s" stays because a selection of keys has no bearing on a value that is not a dictionary.
  EXPECT_EQ(v, Value(Dictionary{{"b", Array{Dictionary{{"x", 2.0}}, "s"}}}));
  // Uses the overload with a selection, so the unrestricted path through it is compared with the
  // plain whole read below.
  ASSERT_TRUE(parseXmlPropertyList(document, PlistSelection(), &v, &error)) << error;
  Value whole;
  ASSERT_TRUE(parseXmlPropertyList(document, &whole, &error));
  EXPECT_EQ(v, whole) << "the default selection takes everything";
}

// Whatever a selective read leaves out is still checked: it refuses every
// document the whole read refuses, with the same error, and builds what
// selectFromValue() makes of the whole read's value.
TEST(PlistSelectiveReadTest, AgreesWithTheWholeReadOnEveryDocument) {
  // Starts from the documents whose messages are tested elsewhere and adds ones whose point of
  // interest lies where a selection may skip. The empty error fields of the added ones are not
  // read: the loop takes the whole read of the same text as its reference, so accepted documents
  // can stand in this list as well.
  std::vector<MalformedCase> cases = malformedCases();
  // Faults inside the parts the selections below leave out (the error
  // expected is the whole read's).
  const MalformedCase inSkippedParts[] = {
      {"BadInteger", storeDocument("<array><integer>1x</integer></array>"), ""},
      {"IntegerOutOfRange", storeDocument("<integer>18446744073709551616</integer>"), ""},
      {"BadReal", storeDocument("<real>1.2.3</real>"), ""},
      {"BadDate", storeDocument("<array><dict><key>Date</key><date>2007-02-30T00:00:00Z</date>"
                                "</dict></array>"), ""},
      {"BadBase64", storeDocument("<data>AAA*</data>"), ""},
      {"UnknownElement", storeDocument("<array><foo/></array>"), ""},
      {"KeyWithoutValue", storeDocument("<dict><key>a</key></dict>"), ""},
      {"ValueWithoutKey", storeDocument("<dict><true/></dict>"), ""},
      {"KeyOutsideDict", storeDocument("<array><key>k</key></array>"), ""},
      {"InvalidUtf8", storeDocument("<string>\xff</string>"), ""},
      {"InvalidUtf8InKey", storeDocument("<dict><key>\xc0\x80</key><true/></dict>"), ""},
      {"UnknownEntity", storeDocument("<string>&nbsp;</string>"), ""},
      {"TextInArray", storeDocument("<array><true/>x</array>"), ""},
      {"ElementInString", storeDocument("<string>a<b/></string>"), ""},
      {"TrueWithContent", storeDocument("<true>yes</true>"), ""},
      {"TooDeep", storeDocument(nestedArrays(kMaxPlistDepth)), ""},
      {"MismatchedEndTag", storeDocument("<array></dict>"), ""},
      {"BadValueInASelectedJob",
       plist("<dict><key>Scheduled Jobs</key><array><dict><key>id</key><string>A</string>"
             "<key>enabled</key><integer>yes</integer></dict></array></dict>"), ""},
      {"CdataAndCommentsAskForTheExactPass",
       storeDocument("<array><string> a <!-- c --> <![CDATA[b]]> </string></array>"), ""},
      {"FineAsItIs", storeDocument("<array><string>ok</string></array>"), ""},
  };
  cases.insert(cases.end(), std::begin(inSkippedParts), std::end(inSkippedParts));
  // The four differ in where skipping begins: deep inside a store, at one key of the root
  // dictionary, inside the elements of a root array, and nowhere. A document whose root does not
  // fit the selection is a case too, since what is not restricted must be built whole.
  const PlistSelection selections[] = {
      jobFields(), PlistSelection().key("a"), PlistSelection().elements(PlistSelection().key("a")),
      PlistSelection()};
  for (const MalformedCase& c : cases) {
    // Names the document in every failure reported from the inner loop, where the EXPECT lines do
    // not print it themselves.
    SCOPED_TRACE(c.name);
    Value whole;
    std::string wholeError;
    // Parsed once for each document, outside the inner loop; its outcome, value and message are
    // what each selection is measured against.
    const bool wholeOk = parseXmlPropertyList(c.input, &whole, &wholeError);
    for (const PlistSelection& selection : selections) {
      Value selected("untouched");
      std::string error;
      // Both directions count: a selective read must not accept a fault it skipped over, nor
      // refuse a document the whole read takes.
      EXPECT_EQ(parseXmlPropertyList(c.input, selection, &selected, &error), wholeOk);
      if (wholeOk) {
        // Cutting down the finished value gives the same answer by a separate route, so no
        // expected value has to be written out for each pair of document and selection.
        EXPECT_EQ(selected, selectFromValue(whole, selection));
      } else {
        // The equal message includes the line number, so skipping a part must not lose count of
        // its lines or let a later fault be reported first.
        EXPECT_EQ(error, wholeError);
        EXPECT_EQ(selected, Value("untouched"));
      }
    }
  }
}

TEST(PlistReaderTest, ErrorOutParameterMayBeNull) {
  Value v;
  // The unclosed <plist> makes the parse fail, which is when a message would be stored, so this
  // fails or crashes if the pointer is used without a null check.
  EXPECT_FALSE(parseXmlPropertyList("<plist>", &v, nullptr));
}

// ---------------------------------------------------------------------------
// Round trips

TEST(PlistRoundTripTest, WhatWeWriteReadsBackEqual) {
  // The values sit at limits: the smallest and largest 64-bit integers, the smallest and largest
  // finite doubles, the first and last dates, and the deepest nesting the reader takes. "&#65;"
  // must come back as five characters and not as "A", which requires its ampersand to be escaped.
  // The carriage returns depend on being written as character references, because XML readers
  // otherwise turn them into line feeds.
  const std::vector<Value> values = {
      Value(""),
      Value(Dictionary{}),
      Value(Array{}),
      Value(Dictionary{{"Scheduled Jobs",
                        Array{Dictionary{{"name", "Daily"},
                                         {"Schedule Type", "Interval"},
                                         {"Schedule Info", Dictionary{{"days", 1}}},
                                         {"enabled", true},
                                         {"lastRunStartDate", Date{219886364}},
                                         {"arguments", Array{"-v", "a & b"}}}}},
                       {"History expire time", 90}}),
      Value(Array{Value::unsignedInteger(UINT64_MAX), Value(Integer{INT64_MIN, false}), 0.1,
                  -0.0, 5e-324, 1.7976931348623157e308, std::numeric_limits<double>::infinity()}),
      Value(Array{Date{kFirstDateSeconds}, Date{kLastDateSeconds}, Date{-1e10}}),
      Value(Array{"line\r\nends\r", "\t\x7f", "<![CDATA[x]]>", "\U0001F600\uFFFD", "&#65;"}),
      Value(Dictionary{{"\uFF01", 1}, {"\U0001F600", 2}, {"z", Data{{0xff, 0, 0x80}}}}),
      nestedInArrays(bytesUpTo(300), 20),
      nestedEmptyArrays(kMaxPlistDepth),
  };
  for (const Value& value : values) {
    const std::string xml = writeXmlPropertyList(value);
    Value back;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(xml, &back, &error)) << error << "\n" << xml;
    // Equality of the values shows that nothing was lost; writing again shows that the form is
    // stable and does not rest on how Value compares.
    EXPECT_EQ(back, value) << xml;
    EXPECT_EQ(writeXmlPropertyList(back), xml);
  }
}

// Values the XML form cannot carry exactly still produce a file that reads
// back and writes the same bytes again.
TEST(PlistRoundTripTest, LossyValuesStillGiveAStableFile) {
  // Here `element` is the exact text expected in the file. Both NaNs give "nan" without a sign,
  // 0.999 seconds rounds down to the reference instant, a NaN date also becomes that instant, and
  // dates out of range go to the nearest end. The length 10 keeps the text after the NUL, which a
  // plain literal would lose. The key holds six noncharacters, each replaced by one U+FFFD.
  const struct {
    Value value;
    const char* element;
  } cases[] = {
      {Value(std::nan("")), "<real>nan</real>"},
      {Value(-std::nan("")), "<real>nan</real>"},
      {Value(Date{0.999}), "<date>2001-01-01T00:00:00Z</date>"},
      {Value(Date{std::nan("")}), "<date>2001-01-01T00:00:00Z</date>"},
      {Value(Date{1e300}), "<date>9999-12-31T23:59:59Z</date>"},
      {Value(Date{std::numeric_limits<double>::infinity()}), "<date>9999-12-31T23:59:59Z</date>"},
      {Value(Date{-1e300}), "<date>0001-01-01T00:00:00Z</date>"},
      {Value(std::string("nul\0inside", 10)), "<string>nul\uFFFDinside</string>"},
      {Value("\x01\x1f\x0b\x0c"), "<string>\uFFFD\uFFFD\uFFFD\uFFFD</string>"},
      {Value(Dictionary{{"\uFFFE\uFFFF\uFDD0\uFDEF\U0001FFFE\U0010FFFF", 1}}),
       "<key>\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD</key>"},
  };
  for (const auto& c : cases) {
    const std::string xml = writeXmlPropertyList(c.value);
    EXPECT_NE(xml.find(c.element), std::string::npos) << xml;
    Value back;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(xml, &back, &error)) << error << "\n" << xml;
    // Compares files and not values, because the value read back differs from the one written:
    // Date{0.999} returns as Date{0}, which then writes the same bytes.
    EXPECT_EQ(writeXmlPropertyList(back), xml);
  }
}

// Files other tools write: each document (a Python bytes expression; B is
// plistlib's XML of a small dictionary) reads as the value plistlib reads.
TEST(PlistReaderTest, ReadsWhatOtherToolsWriteAsPlistlibReadsIt) {
  if (!pythonHasPlistlib()) GTEST_SKIP() << kPython << " has no plistlib";
  const struct {
    const char* name;
    const char* document;
  } cases[] = {
      {"Utf16LittleEndianWithByteOrderMark",
       "codecs.BOM_UTF16_LE + B.decode().replace('UTF-8', 'UTF-16').encode('utf-16-le')"},
      {"Utf16BigEndianWithByteOrderMark",
       "codecs.BOM_UTF16_BE + B.decode().replace('UTF-8', 'UTF-16').encode('utf-16-be')"},
      {"Iso88591", "L.decode().replace('UTF-8', 'ISO-8859-1').encode('latin-1')"},
      {"Windows1252",
       "b'<?xml version=\"1.0\" encoding=\"windows-1252\"?><plist><string>\\x80 \\x9f "
       "\\xe9</string></plist>'"},
      {"ValueWithoutPlist", "b'<?xml version=\"1.0\"?><dict><key>a</key><integer>1</integer></dict>'"},
      {"DtdInternalSubset",
       "b'<?xml version=\"1.0\"?><!DOCTYPE plist [<!ELEMENT plist ANY><!-- c -->]><plist><string>x</string></plist>'"},
      {"DataWithCharactersOutsideBase64", "'<plist><data>AA*E-C\\u00e9Aw==</data></plist>'.encode()"},
  };
  // B includes a euro sign, which ISO-8859-1 cannot encode, so that case uses L, the same idea
  // without it. The cases that re-encode B or L also change the encoding name in the declaration
  // to fit the new bytes.
  std::string script =
      "import codecs, plistlib, sys\n"
      "B = plistlib.dumps({'name': 'Gr\\u00fc\\u00dfe \\u20ac', 'n': 1, 'd': b'\\0\\1'})\n"
      "L = plistlib.dumps({'name': 'Gr\\u00fc\\u00dfe', 'n': 1})\n"
      "for d in [\n";
  // Each expression becomes one list element. They may use B, L and codecs, which the script
  // defines before the list.
  for (const auto& c : cases) script += "  " + std::string(c.document) + ",\n";
  // Every document yields two records, the bytes themselves and plistlib's XML of what it read
  // from them. Each carries its length as eight decimal digits, because the UTF-16 documents are
  // full of zero bytes and a NUL terminator would cut them apart.
  script +=
      "]:\n"
      "    for x in d, plistlib.dumps(plistlib.loads(d)):\n"
      "        sys.stdout.buffer.write(b'%08d' % len(x) + x)\n";
  RunOptions run;
  run.argv = {kPython, "-c", script};
  const auto result = runProcess(run);
  // Unlike plistlibOutputs(), this runs directly in the test body, so ASSERT can end the test
  // before incomplete output is taken apart.
  ASSERT_EQ(result.exitStatus(), 0) << result.err;
  std::vector<std::string> parts;  // each document, then plistlib's XML of what it read
  // Reads eight digits, then that many bytes: "00000042" gives 42, which moves `at` on by 50. The
  // condition makes sure that a whole length field is left before it is read.
  for (size_t at = 0; at + 8 <= result.out.size();) {
    const size_t size = std::stoul(result.out.substr(at, 8));
    parts.push_back(result.out.substr(at + 8, size));
    at += 8 + size;
  }
  // Two records for each case; the loop below relies on this to index 2 * i and 2 * i + 1.
  ASSERT_EQ(parts.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    Value v;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(parts[2 * i], &v, &error)) << cases[i].name << ": " << error;
    // plistlib's rewritten XML is the expected value in disguise: if our reader understood the
    // document as plistlib did, our writer must produce the same bytes from it.
    EXPECT_EQ(writeXmlPropertyList(v), parts[2 * i + 1]) << cases[i].name;
  }
}

// Text and dates XML cannot carry as they stand are written so that
// plistlib still reads the whole file: each value below is written, read
// by plistlib and compared with the Python value given.
TEST(PlistWriterTest, PlistlibReadsWhatWeWriteOfTextAndDatesXmlCannotCarry) {
  if (!pythonHasPlistlib()) GTEST_SKIP() << kPython << " has no plistlib";
  // `python` is the value after the loss, not before it: U+FFFD stands where a character was
  // replaced, and dates out of range appear as the first or last representable datetime. DEL
  // (\x7f) is a control character in ASCII but must pass unchanged.
  const struct {
    Value value;
    const char* python;
  } cases[] = {
      {Value("a\r\nb\rc"), "'a\\r\\nb\\rc'"},
      {Value(std::string("nul\0and\x01\x1f\x7f", 10)), "'nul\\ufffdand\\ufffd\\ufffd\\x7f'"},
      {Value(Dictionary{{"\uFFFE", "\uFFFF\uFDD0\U0001FFFE"}}),
       "{'\\ufffd': '\\ufffd\\ufffd\\ufffd'}"},
      {Value(Array{Date{1e300}, Date{-1e300}, Date{std::numeric_limits<double>::infinity()}}),
       "[datetime.datetime(9999, 12, 31, 23, 59, 59), datetime.datetime(1, 1, 1), "
       "datetime.datetime(9999, 12, 31, 23, 59, 59)]"},
  };
  for (const auto& c : cases) {
    RunOptions run;
    // The comparison happens inside Python, and a failed assert makes the exit status nonzero.
    // ascii(v) keeps the value in the message to plain ASCII, so printing it does not depend on
    // the encoding of the error stream.
    run.argv = {kPython, "-c",
                std::string("import datetime, plistlib, sys\n"
                            "v = plistlib.loads(sys.stdin.buffer.read())\n"
                            "assert v == ") +
                    c.python + ", ascii(v)\n"};
    // The file goes in through standard input as raw bytes, which avoids both a temporary file and
    // a second layer of escaping inside the script.
    run.stdinData = writeXmlPropertyList(c.value);
    const auto result = runProcess(run);
    EXPECT_EQ(result.exitStatus(), 0) << c.python << "\n" << result.err << run.stdinData;
  }
}

// The opposite direction to MatchesPlistlibByteForByte: the same cases, but plistlib's bytes are
// the input to our reader.
TEST(PlistRoundTripTest, PlistlibOutputReadsAsTheSameValue) {
  if (!pythonHasPlistlib()) GTEST_SKIP() << kPython << " has no plistlib";
  auto cases = writerCases();
  const auto outputs = plistlibOutputs(cases);
  ASSERT_EQ(outputs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Value back;
    std::string error;
    ASSERT_TRUE(parseXmlPropertyList(outputs[i], &back, &error)) << cases[i].name << ": " << error;
    // The comparison is made on the bytes and not with cases[i].value, because some of those
    // values lose detail in the file: Date{0.75} is stored as whole seconds and reads back as
    // Date{0}.
    EXPECT_EQ(writeXmlPropertyList(back), outputs[i]) << cases[i].name;
  }
}

}  // namespace
}  // namespace tolvern
