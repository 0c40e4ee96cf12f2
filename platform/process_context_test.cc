/*
 * Checks that core-dump limits survive the trip through text and that malformed text is refused.
 */
#include "platform/process_context.h"

#include <gtest/gtest.h>

namespace tolvern {
namespace {

TEST(CoreLimitText, RoundTripsAndRefusesAnythingElse) {
  for (struct rlimit limit : {rlimit{0, 0}, rlimit{0, RLIM_INFINITY}, rlimit{1048576, 2097152},
                              rlimit{RLIM_INFINITY, RLIM_INFINITY}}) {
    std::optional<struct rlimit> back = parseCoreLimitText(coreLimitText(limit));
    ASSERT_TRUE(back) << coreLimitText(limit);
    EXPECT_EQ(back->rlim_cur, limit.rlim_cur);
    EXPECT_EQ(back->rlim_max, limit.rlim_max);
  }
  EXPECT_EQ(coreLimitText({0, RLIM_INFINITY}), "0 unlimited");
  // "0  0" leaves a hard part of " 0", "1 0" has soft above hard, and the long number exceeds the
  // twenty-character cap.
  for (const char* text : {"", "0", "0  0", "-1 0", "1 0", "0 x", "unlimited 0",
                           "0 99999999999999999999999", "0 0 0"})
    EXPECT_FALSE(parseCoreLimitText(text)) << text;
}

}  // namespace
}  // namespace tolvern
