/*
 * Runs the binary property-list reader on two kinds of input: files that Python's plistlib writes
 * in a child process, and files that Builder assembles object by object. For the first kind
 * plistlib is the reference, either through the XML form of the same value or through its own
 * verdict on a date, and those tests skip when it cannot be imported. For the second kind the test
 * states the expected value or a fragment of the error. Files that must be read mostly go through
 * parsed(); refusals call the parser directly, because they also look at the error.
 */
#include "platform/plist_binary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist_xml.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using ::testing::StartsWith;
using testing::RunOptions;
using testing::runProcess;

// Both the probe for plistlib and the real runs use this one path, so a successful probe speaks
// for the interpreter the test then runs.
constexpr char kPython[] = "/usr/bin/python3";

/// A binary property list of `objects` (each its marker and content, object
/// references one byte), object `top` at the top; `trailer` may be changed
/// before it is appended.
struct Builder {
  // An object's position here is the number that references and `top` use, so reordering the list
  // changes what the file means. Cases fill the struct by position, as {objects, top, offsetSize,
  // refSize}, and so rely on the order of the members.
  std::vector<std::string> objects;
  uint64_t top = 0;
  // One byte reaches offsets up to 255 only, and bytes() cuts off higher bits without complaint,
  // so a longer file has to set a wider size.
  uint8_t offsetSize = 1;
  // Goes into the trailer only. The references inside `objects` are written by the caller and must
  // already have this width.
  uint8_t refSize = 1;

  // `change` gets the finished trailer, so a test can spoil one field while the objects and the
  // offset table stay valid.
  std::string bytes(const std::function<void(std::string& trailer)>& change = {}) const {
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const std::string& object : objects) {
      // Taken before the object is appended and counted from the start of the file, so the first
      // object is at 8, just after the header.
      offsets.push_back(out.size());
      out += object;
    }
    const size_t table = out.size();
    for (size_t offset : offsets)
      for (int i = offsetSize - 1; i >= 0; --i) out.push_back(static_cast<char>(offset >> (8 * i)));
    // Bytes 0 to 5 stay zero; the reader takes nothing from them.
    std::string trailer(32, '\0');
    trailer[6] = static_cast<char>(offsetSize);
    trailer[7] = static_cast<char>(refSize);
    put64(&trailer, 8, objects.size());
    put64(&trailer, 16, top);
    put64(&trailer, 24, table);
    if (change) change(trailer);
    return out + trailer;
  }

  // Overwrites eight bytes in place, most significant first, so `s` must already reach `at + 8`.
  // The refusal cases call it from their `change` functions to replace a single trailer field.
  static void put64(std::string* s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * (7 - i)));
  }
};

// Takes ints so that values above 0x7F can be written without a narrowing error in the braces;
// each keeps its low eight bits.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The length sits in the marker's low nibble, so this holds for at most 14 characters: "k299"
// gives 0x54, while 15 would give 0x5F, which announces a separate count object.
std::string ascii(const std::string& text) {
  return std::string(1, static_cast<char>(0x50 | text.size())) + text;
}

// A failure is recorded but does not stop the test, and the caller then gets a default Value.
// Callers therefore check the type before they reach into an array or a dictionary.
Value parsed(const std::string& data) {
  Value value;
  std::string error;
  EXPECT_TRUE(parseBinaryPropertyList(data, &value, &error)) << error;
  return value;
}

// What plistlib, which people convert files with, writes of every kind
// reads as the same value as its XML form.
TEST(PlistBinaryTest, ReadsWhatPlistlibWritesOfEveryKindAsItsXmlForm) {
  RunOptions probe;
  probe.argv = {kPython, "-c", "import plistlib"};
  if (runProcess(probe).exitStatus() != 0) GTEST_SKIP() << kPython << " has no plistlib";
  RunOptions run;
  run.argv = {kPython, "-c", R"(
import datetime, plistlib, sys
shared = ["shared", 1]
value = {
  "ascii": "plain", "empty": "", "unicode": "caf\u00e9 \u4e2d \U0001F600",
  "ints": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, -1, -2**63, 2**63 - 1, 2**63, 2**64 - 1],
  "reals": [0.1, -1.5, 1e300, 0.0],
  "flags": [True, False],
  "date": datetime.datetime(2007, 12, 19, 23, 32, 44),
  "old date": datetime.datetime(1901, 1, 1, 0, 0, 0),
  "data": bytes(range(256)), "no data": b"",
  "nested": {"list": [[], {}, [{"deep": ["x"]}]], "twice": [shared, shared]},
  "long": "x" * 300, "many": list(range(40)),
  # A store's worth of jobs: plistlib writes each key and each equal value
  # once, and every job refers to them.
  "jobs": [{"id": "J%d" % i, "enabled": i % 2 == 0, "arguments": [],
            "pathToScript": "/usr/local/sbin/a-program-whose-path-all-jobs-share"}
           for i in range(3000)],
  "keys": {"key %05d" % i: i for i in range(5000)},
}
sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
sys.stdout.buffer.write(b"\0SPLIT\0")
sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_XML))
)"};
  testing::RunResult result = runProcess(run);
  ASSERT_EQ(result.exitStatus(), 0) << result.err;
  // The length is given because the marker begins with a null byte: built from the pointer alone
  // the string would be empty, and find() would return 0.
  const size_t split = result.out.find(std::string("\0SPLIT\0", 7));
  ASSERT_NE(split, std::string::npos);
  const std::string binary = result.out.substr(0, split);
  const std::string xml = result.out.substr(split + 7);
  ASSERT_TRUE(isBinaryPropertyList(binary));
  ASSERT_FALSE(isBinaryPropertyList(xml));
  Value fromXml;
  std::string error;
  ASSERT_TRUE(parseXmlPropertyList(xml, &fromXml, &error)) << error;
  EXPECT_EQ(parsed(binary), fromXml);
}

TEST(PlistBinaryTest, ReadsTheFormsOtherWritersUse) {
  // Worked bytes: 0x22 is a real of 2^2 bytes, and 0x3FC00000 is 1.5 as a float. In 5F 10 03 the
  // nibble F defers the count to a one-byte integer object, 3. D2 1 1 2 3 lists both key
  // references before both value references, so "k" is first 1 and then 2. The 128-bit integer has
  // a high half of all ones and a negative low half, which the reader narrows to -2.
  struct Case {
    const char* name;
    Builder plist;
    Value expected;
  } cases[] = {
      {"a 32-bit real", {{bytes({0x22, 0x3F, 0xC0, 0x00, 0x00})}}, Value(1.5)},
      {"a count given as an integer object",
       {{std::string("\x5F\x10\x03", 3) + "abc"}}, Value("abc")},
      {"two-byte offsets and references",
       {{bytes({0xA1, 0x00, 0x01}), ascii("x")}, 0, 2, 2}, Value(Array{Value("x")})},
      {"a key given twice keeps its last value",
       {{bytes({0xD2, 1, 1, 2, 3}), ascii("k"), bytes({0x10, 1}), bytes({0x10, 2})}},
       Value(Dictionary{{"k", 2}})},
      {"a 128-bit negative integer", {{bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})}},
       Value(-2)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plist.refSize == 2) {
      // The array's reference is two bytes wide too.
      c.plist.objects[0] = bytes({0xA1, 0x00, 0x01});
    }
    EXPECT_EQ(parsed(c.plist.bytes()), c.expected);
  }
}

// Every offset, count and reference comes from the file: each that does not
// fit is refused, with the byte it was found at.
TEST(PlistBinaryTest, RefusesWhatDoesNotFitOrIsNoPropertyListValue) {
  const std::string deep = [] {
    Builder b;
    // This pass only gives the list its length. Below, the last object becomes an empty array and
    // the others get two-byte references, since object numbers here pass 255.
    for (int i = 0; i < 600; ++i) b.objects.push_back(bytes({0xA1, i + 1 < 600 ? i + 1 : 0}));
    b.objects.back() = bytes({0xA0});
    b.refSize = 2;
    b.offsetSize = 2;
    // Object 299, for example, becomes A1 01 2C, an array whose one element is object 300. The
    // chain is 600 containers deep and the reader stops at the 513th.
    for (int i = 0; i + 1 < 600; ++i) b.objects[i] = bytes({0xA1, (i + 1) >> 8, (i + 1) & 0xFF});
    return b.bytes();
  }();
  const std::string bomb = [] {
    // Each array holds the next one twice: 2^40 values if expanded.
    Builder b;
    // No array contains itself and 40 levels are within the depth limit, so only the allocation
    // budget ends this. The file has 202 bytes, which allows 64 * 202 + 2^20 = 1061504 bytes of
    // values.
    for (int i = 0; i < 40; ++i) b.objects.push_back(bytes({0xA2, i + 1, i + 1}));
    b.objects.push_back(bytes({0x09}));
    return b.bytes();
  }();
  // Most cases start from the smallest valid file, a lone `true` (0x09), and break one thing.
  // There the object is byte 8 and its table entry byte 9, so writing 2 at byte 9 points the
  // object into the header. `reason` is only a fragment of the message, enough to show that the
  // intended check refused the file.
  struct Case {
    const char* name;
    std::string data;
    const char* reason;
  } cases[] = {
      {"too short", "bplist00", "too short"},
      {"another version", Builder{{bytes({0x09})}}.bytes().replace(6, 2, "15"), "version 00"},
      {"no objects", Builder{{bytes({0x09})}}.bytes([](std::string& t) { Builder::put64(&t, 8, 0); }),
       "no objects"},
      {"top object not in the file",
       Builder{{bytes({0x09})}}.bytes([](std::string& t) { Builder::put64(&t, 16, 1); }), "top object"},
      {"offset table past the end",
       Builder{{bytes({0x09})}}.bytes([](std::string& t) { Builder::put64(&t, 24, 1u << 30); }),
       "offset table"},
      {"too many objects for the table",
       Builder{{bytes({0x09})}}.bytes([](std::string& t) { Builder::put64(&t, 8, 1ull << 62); }),
       "offset table"},
      {"offset size 0", Builder{{bytes({0x09})}}.bytes([](std::string& t) { t[6] = 0; }), "offset size"},
      {"reference size 9", Builder{{bytes({0x09})}}.bytes([](std::string& t) { t[7] = 9; }),
       "reference size"},
      {"an object inside the header", Builder{{bytes({0x09})}}.bytes().replace(9, 1, "\x02"),
       "outside the objects"},
      {"a reference past the objects", Builder{{bytes({0xA1, 0x05})}}.bytes(), "not in the file"},
      {"an array that contains itself", Builder{{bytes({0xA1, 0x00})}}.bytes(), "contains itself"},
      {"a count past the end", Builder{{bytes({0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF})}}.bytes(),
       "runs past"},
      {"a count that is no integer", Builder{{bytes({0x5F, 0x50})}}.bytes(), "not an integer"},
      {"a string past the objects", Builder{{bytes({0x55, 'a'})}}.bytes(), "runs past"},
      {"a key that is no string", Builder{{bytes({0xD1, 1, 1}), bytes({0x10, 1})}}.bytes(),
       "not a string"},
      {"null", Builder{{bytes({0x00})}}.bytes(), "null"},
      {"a set", Builder{{bytes({0xC0})}}.bytes(), "a set"},
      {"a UID", Builder{{bytes({0x80, 0x01})}}.bytes(), "UID"},
      {"an unknown kind", Builder{{bytes({0x70})}}.bytes(), "unknown kind"},
      {"ASCII that is not", Builder{{bytes({0x51, 0xE9})}}.bytes(), "not ASCII"},
      {"a lone high surrogate", Builder{{bytes({0x61, 0xD8, 0x00})}}.bytes(), "surrogate"},
      {"a lone low surrogate", Builder{{bytes({0x61, 0xDC, 0x00})}}.bytes(), "surrogate"},
      {"an integer of 32 bytes", Builder{{bytes({0x15})}}.bytes(), "unknown size"},
      {"a 128-bit integer out of range",
       Builder{{bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}}.bytes(), "range"},
      {"a real of two bytes", Builder{{bytes({0x21, 0, 0})}}.bytes(), "unknown size"},
      {"a date of four bytes", Builder{{bytes({0x32, 0, 0, 0, 0})}}.bytes(), "unknown size"},
      {"nested too deep", deep, "nested more than 512"},
      {"shared containers that expand without end", bomb, "more values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recognisable value shows that a refusal leaves the output alone, even when part of the
    // file had already been read.
    Value value = Value("unchanged");
    std::string error;
    EXPECT_FALSE(parseBinaryPropertyList(c.data, &value, &error));
    EXPECT_THAT(error, StartsWith("byte "));
    EXPECT_THAT(error, ::testing::HasSubstr(c.reason));
    EXPECT_EQ(value, Value("unchanged"));
  }
}

// A date object holding `seconds`.
std::string dateObject(double seconds) {
  const auto bits = std::bit_cast<uint64_t>(seconds);
  // 0x33 is the date kind with size 2^3 = 8 bytes, the one size the reader accepts for a date.
  std::string object(1, '\x33');
  for (int i = 7; i >= 0; --i) object.push_back(static_cast<char>(bits >> (8 * i)));
  return object;
}

// A date is read exactly when plistlib reads it: a number within the years
// 1 to 9999. Anything else would be written back as some other date.
TEST(PlistBinaryTest, ReadsTheDatesPlistlibReads) {
  RunOptions probe;
  probe.argv = {kPython, "-c", "import plistlib"};
  if (runProcess(probe).exitStatus() != 0) GTEST_SKIP() << kPython << " has no plistlib";
  const double inf = std::numeric_limits<double>::infinity();
  // The two limits themselves, half a second past the last one and a whole second outside each are
  // where the two readers could most easily differ. No expected result is listed, because plistlib
  // decides it.
  const double dates[] = {0,         219886364, kFirstDateSeconds, kLastDateSeconds,
                          kLastDateSeconds + 0.5, kFirstDateSeconds - 1, kLastDateSeconds + 1,
                          1e300,     -1e300,    inf,               -inf,
                          std::nan("")};
  for (const double seconds : dates) {
    SCOPED_TRACE(seconds);
    const std::string file = Builder{{dateObject(seconds)}}.bytes();
    RunOptions run;
    run.argv = {kPython, "-c", "import plistlib, sys; plistlib.loads(sys.stdin.buffer.read())"};
    run.stdinData = file;
    // Python exits with a nonzero status when loads() raises. Without the probe above, a missing
    // plistlib would look like a refusal of every date.
    const bool plistlibReads = runProcess(run).exitStatus() == 0;
    Value value;
    std::string error;
    EXPECT_EQ(parseBinaryPropertyList(file, &value, &error), plistlibReads) << error;
    if (plistlibReads) {
      EXPECT_EQ(value, Value(Date{seconds}));
    } else {
      EXPECT_THAT(error, ::testing::HasSubstr("outside the years 1 to 9999"));
    }
  }
}

// Shared objects are built again at each reference: what that may take is
// bounded by the file's size, counting a text's bytes, not only the values.
TEST(PlistBinaryTest, RefusesSharingThatWouldTakeFarMoreMemoryThanTheFileHolds) {
  auto arrayOfRefsTo = [](size_t refs, size_t textBytes) {
    Builder b;
    b.refSize = 2;
    b.offsetSize = 4;
    // 0xAF puts the count in an integer object and 0x11 makes that two bytes, so `refs` must stay
    // below 65536; 2000 is written as 07 D0.
    std::string array = bytes({0xAF, 0x11, static_cast<int>(refs >> 8), static_cast<int>(refs & 0xFF)});
    for (size_t i = 0; i < refs; ++i) array += bytes({0x00, 0x01});
    std::string text = bytes({0x5F, 0x12}) + std::string(1, static_cast<char>(textBytes >> 24)) +
                       static_cast<char>(textBytes >> 16) + static_cast<char>(textBytes >> 8) +
                       static_cast<char>(textBytes) + std::string(textBytes, 'x');
    // The array comes first because `top` stays 0, and that makes the text object 1, the number
    // every reference above holds.
    b.objects = {array, text};
    return b.bytes();
  };
  // 60 kB of text, 2000 times: 120 MB from a file of 64 kB.
  const std::string bomb = arrayOfRefsTo(2000, 60000);
  Value value;
  std::string error;
  // The file has 64058 bytes, so its budget is 64 * 64058 + 2^20 = 5148288 bytes. Each copy of the
  // text counts 60001, so fewer than 86 fit, far from 2000. The 20 copies below take about 1.2 MB
  // and pass.
  EXPECT_FALSE(parseBinaryPropertyList(bomb, &value, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("more values than a file of this size can hold"));
  // The same text shared a few times is any writer's sharing.
  Value shared = parsed(arrayOfRefsTo(20, 60000));
  ASSERT_TRUE(shared.isArray());
  EXPECT_EQ(shared.array().size(), 20u);
  EXPECT_EQ(shared.array()[19], Value(std::string(60000, 'x')));
}

// Past the few keys compared one by one, keys are found through an index:
// a repeated key still keeps its last value in its first place.
TEST(PlistBinaryTest, ALargeDictionaryKeepsTheLastValueOfARepeatedKeyInItsFirstPlace) {
  constexpr int kKeys = 300;
  Builder b;
  b.refSize = 2;
  b.offsetSize = 4;
  // Object 0: the dictionary; 1..kKeys: keys "k0".."k299"; then the values.
  // The last entry repeats key "k7".
  const int entries = kKeys + 1;
  // The count is 301, written as 01 2D. All 301 key references follow and then all value
  // references, which is why the loops below are separate.
  std::string dict = bytes({0xDF, 0x11, entries >> 8, entries & 0xFF});
  auto ref = [](int n) { return bytes({n >> 8, n & 0xFF}); };
  for (int i = 0; i < kKeys; ++i) dict += ref(1 + i);
  // Object 8 is the key "k7" itself, referred to a second time.
  dict += ref(1 + 7);
  for (int i = 0; i < entries; ++i) dict += ref(1 + kKeys + i);
  b.objects.push_back(dict);
  for (int i = 0; i < kKeys; ++i) b.objects.push_back(ascii("k" + std::to_string(i)));
  // Value i is the integer i, so the repeated key's second value is 300, which cannot be mistaken
  // for its first, 7.
  for (int i = 0; i < entries; ++i) b.objects.push_back(bytes({0x11, i >> 8, i & 0xFF}));
  Value value = parsed(b.bytes());
  ASSERT_TRUE(value.isDictionary());
  const Dictionary& read = value.dictionary();
  EXPECT_EQ(read.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(*read.find("k7"), Value(kKeys));
  // Position 7 shows that the later value replaced the entry where it stood rather than moving the
  // key to the end.
  EXPECT_EQ(std::next(read.begin(), 7)->first, "k7");
  EXPECT_EQ(*read.find("k299"), Value(299));
}

TEST(PlistBinaryTest, NestingUpTo512IsRead) {
  Builder b;
  b.refSize = 2;
  b.offsetSize = 2;
  // 511 arrays of one element and the empty one below make exactly 512 containers, the last depth
  // the reader lets through.
  for (int i = 0; i < 511; ++i) b.objects.push_back(bytes({0xA1, (i + 1) >> 8, (i + 1) & 0xFF}));
  b.objects.push_back(bytes({0xA0}));
  Value value = parsed(b.bytes());
  int depth = 0;
  for (const Value* v = &value; v->isArray(); v = v->array().empty() ? nullptr : &v->array()[0]) {
    ++depth;
    // Leaves before the loop's step could set `v` to null, which the condition would then
    // dereference.
    if (v->array().empty()) break;
  }
  EXPECT_EQ(depth, 512);
}

}  // namespace
}  // namespace tolvern
