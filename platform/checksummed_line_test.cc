/*
 * Checks the CRC against known values, takes fields through escaping and back, and damages a
 * sealed line to see it refused.
 */
#include "platform/checksummed_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvern {
namespace {

TEST(ChecksummedLineTest, Crc32IsTheStandardOne) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

TEST(ChecksummedLineTest, FieldsComeBackAsTheyWereWithNoSeparatorInside) {
  // The text with a NUL is given its length, 10, because a plain literal would end at the NUL.
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("tab\there"), std::string("two\nlines"),
        std::string("100% sure"), std::string("nul\0inside", 10), std::string("\x7f\x1f\xff")}) {
    SCOPED_TRACE(text);
    const std::string field = escapedField(text);
    EXPECT_EQ(field.find_first_of(std::string("\t\n\r\0", 4)), std::string::npos);
    std::string back;
    ASSERT_TRUE(unescapeField(field, &back));
    EXPECT_EQ(back, text);
  }
}

TEST(ChecksummedLineTest, BadEscapesAreRefused) {
  std::string out;
  // "%-1" makes sure that a sign is not read as part of a number.
  for (const char* field : {"%", "%4", "%G1", "ends with %2", "%-1"}) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(unescapeField(field, &out));
  }
  // Both cases of hexadecimal letter are read: 0x4a is 74, "J".
  EXPECT_TRUE(unescapeField("%41%4a", &out));
  EXPECT_EQ(out, "AJ");
}

TEST(ChecksummedLineTest, OnlyAWholeUndamagedLineIsTaken) {
  const std::string line = withChecksum("start\tabc\tdef");
  ASSERT_EQ(line.back(), '\n');
  const std::string_view whole(line.data(), line.size() - 1);
  ASSERT_TRUE(checkedBody(whole));
  EXPECT_EQ(*checkedBody(whole), "start\tabc\tdef");
  // Cut at every length, as a crash leaves a line.
  for (size_t length = 0; length < whole.size(); ++length)
    EXPECT_FALSE(checkedBody(whole.substr(0, length))) << length;
  // One byte changed anywhere.
  for (size_t at = 0; at < whole.size(); ++at) {
    std::string damaged(whole);
    // Flipping the low bit turns a tab into 0x08, '0' into '1' and 'a' into a backquote, so the
    // separator and the digits are tried as well as the body.
    damaged[at] ^= 0x01;
    EXPECT_FALSE(checkedBody(damaged)) << at;
  }
}

}  // namespace
}  // namespace tolvern
