/*
 * Checks the Perl text of property-list values in two ways: against exact expected strings, and by
 * having /usr/bin/perl evaluate the text and comparing what it read. In the round trip,
 * descriptionForPerl writes the text, perlReadBack runs a fixed Perl script that prints a
 * canonical form of the evaluated structure, and expectedCanonical builds the same form from the
 * value in C++. Both sides must agree on tags, hex digits and key order, so a change to the Perl
 * script needs the same change in expectedCanonical. Numbers also get a test of their own, which
 * compares more digits than the canonical form can.
 */
#include "jobs/perl_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/calendar_date.h"
#include "platform/scoped_time_zone.h"
#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using testing::ScopedTimeZone;

// Turns a braced entry list into a Value, so dictionaries can be nested inline in the tables
// below.
Value dictionary(std::initializer_list<Dictionary::Entry> entries) {
  return Value(Dictionary(entries));
}

TEST(PerlFormTest, ExactTexts) {
  // The zone must be set before the date is built and stay set until it is formatted: the fields
  // are taken as local time, and the text ends in the local offset, -0700 for Denver in December.
  ScopedTimeZone zone("America/Denver");
  const Date dated = CalendarDate::fromLocalTime(2007, 12, 19, 16, 32, 44)->asDate();
  struct Case {
    Value value;
    const char* expected;
  };
  // The leading backslash of a leaf is Perl's reference operator, so only arrays and dictionaries
  // lack it. The string with a NUL is given its length, 13, since it would otherwise end at the
  // NUL. Its literal is split after \x07 because the "de" of "del" would be read as further hex
  // digits.
  const std::vector<Case> cases = {
      {dictionary({{"languages", Array{Value("en"), Value("fr")}}, {"days", 30}}),
       R"({"languages" => [\"en",\"fr"],"days" => \30})"},
      {Array{}, "[]"},
      {Dictionary{}, "{}"},
      {Array{Value(Dictionary{}), Value(true)}, R"([{},\1])"},
      {Value(""), R"(\"")"},
      {Value(-5), R"(\-5)"},
      {Value(0.5), R"(\0.5)"},
      {Value(false), R"(\0)"},
      {Value(1e20), R"(\1e+20)"},
      {Value(1.0 / 3), R"(\0.3333333333333333)"},
      {Value(2.0), R"(\2)"},
      {Value::unsignedInteger(std::numeric_limits<uint64_t>::max()), R"(\18446744073709551615)"},
      {Value(Data{{1, 2, 3, 4, 5}}), R"(\"<01020304 05>")"},
      {Value(Data{{0xde, 0xad, 0xbe, 0xef}}), R"(\"<deadbeef>")"},
      {Value(Data{}), R"(\"<>")"},
      {Value(dated), R"(\"2007-12-19 16:32:44 -0700")"},
      {dictionary({{"a", Array{Value(Array{Value(1)}), dictionary({{"b", "c"}})}}}),
       R"({"a" => [[\1],{"b" => \"c"}]})"},
      {Value("Grüße"), "\\\"Grüße\""},
      // Characters Perl would interpolate or end the string on are escaped;
      // control characters become escapes so the text stays on one line.
      {Value("say \"hi\""), R"(\"say \"hi\"")"},
      {Value("C:\\dir\\"), R"(\"C:\\dir\\")"},
      {Value("$HOME and @ARGV"), R"(\"\$HOME and \@ARGV")"},
      {Value("two\nlines\tand\r"), R"(\"two\nlines\tand\r")"},
      {Value(std::string("nul\0bell\x07" "del\x7f", 13)), R"(\"nul\x00bell\x07del\x7f")"},
      {dictionary({{"key \"$x\"", 1}}), R"({"key \"\$x\"" => \1})"},
      // Perl has no literals for these.
      {Value(std::numeric_limits<double>::infinity()), R"(\(9**9**9))"},
      {Value(-std::numeric_limits<double>::infinity()), R"(\(-9**9**9))"},
      {Value(std::nan("")), R"(\(9**9**9-9**9**9))"},
  };
  for (const Case& c : cases) EXPECT_EQ(descriptionForPerl(c.value), c.expected);
}

// ---- What Perl itself reads back ----

// Evaluates `text` under strict and warnings (a warning fails) and prints a
// canonical form: S<hex of the scalar's bytes>, A[...], H{hexkey=...,...}
// with keys sorted. A syntax error or a non-reference leaf prints an error.
constexpr const char* kPerlCanonical = R"PERL(
use strict; use warnings;
$SIG{__WARN__} = sub { print "WARNING: @_"; exit 3 };
our $pwned = 0;
sub canon {
  my ($v) = @_;
  my $r = ref $v;
  return 'S' . unpack('H*', $$v) if $r eq 'SCALAR';
  return 'A[' . join(',', map { canon($_) } @$v) . ']' if $r eq 'ARRAY';
  return 'H{' . join(',', map { unpack('H*', $_) . '=' . canon($v->{$_}) }
                          sort { unpack('H*', $a) cmp unpack('H*', $b) } keys %$v) . '}'
      if $r eq 'HASH';
  return "BAD($r)";
}
my $v = eval $ARGV[0];
if ($@) { print "ERROR: $@"; exit 2 }
print canon($v), ($pwned ? " PWNED" : "");
)PERL";

// Matches Perl's unpack('H*'): two lower-case digits a byte, high half first, so "fr" gives 6672.
// The loop variable is unsigned because a negative char shifted right would index outside the
// digits.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// The canonical form of what `value` must read back as: leaves as the text
// Perl holds for them.
std::string expectedCanonical(const Value& value) {
  switch (value.type()) {
    case Value::Type::String:
      return "S" + hex(value.string());
    case Value::Type::Integer:
    case Value::Type::Boolean:
    case Value::Type::Real:
      // Perl turns the number into its own text before the hex is taken, with 15 significant
      // digits. A real matches here only if that is enough: 0.5 does, while 1.0 / 3 has 16 digits
      // in numberStringValue and would differ.
      return "S" + hex(numberStringValue(value));
    case Value::Type::Date:
      return "S" + hex(CalendarDate(value.date()).description());
    case Value::Type::Data:
      return "S" + hex(dataDescription(value.data()));
    case Value::Type::Array: {
      std::string out = "A[";
      for (size_t i = 0; i < value.array().size(); ++i) {
        if (i > 0) out += ',';
        out += expectedCanonical(value.array()[i]);
      }
      return out + "]";
    }
    case Value::Type::Dictionary: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const auto& [key, element] : value.dictionary()) {
        entries.emplace_back(hex(key), expectedCanonical(element));
      }
      // Perl's hash order is not fixed, so both sides sort by the hex of the key. Keys "b" and "a"
      // come out as H{61=...,62=...} on either side. Keys are distinct, so the second half of a
      // pair never decides the order.
      std::sort(entries.begin(), entries.end());
      std::string out = "H{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += entries[i].first + "=" + entries[i].second;
      }
      return out + "}";
    }
  }
  return "";
}

// Hands `text` to the script as $ARGV[0]. A process argument ends at the first NUL, so this works
// only because descriptionForPerl escapes that byte. Standard error is appended so that a
// complaint from Perl spoils the comparison and shows up in the failure message.
std::string perlReadBack(const std::string& text) {
  tolvern::testing::RunOptions options;
  options.argv = {"/usr/bin/perl", "-e", kPerlCanonical, text};
  const tolvern::testing::RunResult result = tolvern::testing::runProcess(options);
  return result.out + result.err;
}

// Strings that would break out of a naively quoted Perl string or run code
// when interpolated.
const std::vector<std::string>& hostileStrings() {
  // The entries that assign $main::pwned do so only if Perl runs them as code; the script then
  // adds " PWNED" to its output and the comparison fails. The string with a NUL needs its length,
  // 10, or only "nul" would be tested.
  static const std::vector<std::string> strings = {
      "",
      "plain",
      "say \"hi\"",
      "\"; $main::pwned = 1; \"",
      "back\\slash and trailing \\",
      "\\\"",
      "$HOME $0 $$ ${\\ ($main::pwned = 1)}",
      "@ARGV @{[ $main::pwned = 1 ]}",
      "user@example.org",
      "line one\nline two\r\n\ttabbed",
      std::string("nul\0inside", 10),
      "\x01\x1b[31m\x7f",
      "Grüße, 日本語, 😀",
      "\xff\xfe not UTF-8",
      "'single' `back` {braces} [brackets] #hash %percent",
      "\\x41 \\n \\0 \\u00e9 \\E \\Q",
  };
  return strings;
}

TEST(PerlFormTest, PerlReadsBackEveryStringIntact) {
  for (const std::string& s : hostileStrings()) {
    const Value value(s);
    const std::string text = descriptionForPerl(value);
    // Perl accepts a raw line break inside a quoted string, so the read-back alone would not
    // notice one.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "not one line: " << text;
    EXPECT_EQ(perlReadBack(text), expectedCanonical(value)) << "text: " << text;
  }
}

TEST(PerlFormTest, PerlReadsBackNestedValuesWithHostileKeys) {
  // The date is formatted once for the text and once for the expectation, and both must see the
  // same local offset.
  ScopedTimeZone zone("Australia/Lord_Howe");
  Dictionary inner;
  Array mixed;
  for (const std::string& s : hostileStrings()) {
    // Each string is used as a key and as a leaf, next to an empty hash and an empty array, so
    // that quoting of keys and empty containers at depth are covered together.
    inner.set(s, Value(Array{Value(s), Value(Dictionary{}), Value(Array{})}));
    mixed.push_back(Value(s));
  }
  const Value root = dictionary({
      {"languages", Array{Value("en"), Value("fr")}},
      {"days", 30},
      {"negative", -5},
      {"enabled", true},
      {"disabled", false},
      {"half", 0.5},
      {"when", Date{219878764.0}},
      {"bytes", Data{{1, 2, 3, 4, 5, 0xff}}},
      {"empty", Array{}},
      {"hostile keys", inner},
      {"mixed", mixed},
      {"deep", Array{Value(Array{Value(Array{Value(dictionary({{"x", Array{Value(1)}}}))})})}},
  });
  const std::string text = descriptionForPerl(root);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(perlReadBack(text), expectedCanonical(root));
}

// Compares with 17 significant digits, enough to tell any two doubles apart. For 1.0 / 3 the text
// has 16 digits, yet Perl must print 0.33333333333333331, which shows that it read back the same
// double. Infinity comes from 9**9**9 overflowing, and NaN from subtracting two infinities.
TEST(PerlFormTest, PerlReadsNumbersAsTheirValues) {
  struct Case {
    Value value;
    const char* perlPrints;  // Perl's sprintf("%.17g") of what it read
  };
  const std::vector<Case> cases = {
      {Value(-5), "-5"},
      {Value(0.5), "0.5"},
      {Value(1e20), "1e+20"},
      {Value(1.0 / 3), "0.33333333333333331"},
      {Value(-2.5e-300), "-2.5e-300"},
      {Value(std::numeric_limits<double>::infinity()), "Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::nan("")), "NaN"},
  };
  for (const Case& c : cases) {
    tolvern::testing::RunOptions options;
    options.argv = {"/usr/bin/perl", "-e",
                    "use strict; use warnings; my $v = eval $ARGV[0]; die $@ if $@; "
                    "printf('%.17g', $$v)",
                    descriptionForPerl(c.value)};
    const tolvern::testing::RunResult result = tolvern::testing::runProcess(options);
    // If the text does not evaluate, die leaves standard output empty, so the comparison fails and
    // the reason is shown from standard error.
    EXPECT_EQ(result.out, c.perlPrints) << descriptionForPerl(c.value) << " " << result.err;
  }
}

}  // namespace
}  // namespace tolvern
