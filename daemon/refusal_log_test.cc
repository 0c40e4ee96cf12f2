#include "daemon/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/run_loop.h"
#include "testsupport/captured_log.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;

constexpr double kWindow = 0.2;

// A flood from one sender gives its first line at once and then one line a
// window with the count, until a window passes without any; another sender
// is told apart, and a sender that was forgotten gets its line again.
TEST(RefusalLogTest, OneLineAWindowForEachSender) {
  RunLoop& loop = currentRunLoop();
  testing::CapturedLog log;
  RefusalLog refusals(loop, kWindow);
  for (int i = 0; i < 1000; ++i)
    refusals.refused("user 1000", {.event = LogEvent::kRequestRefused},
                     "Ignoring \"ORVN Stop daemon\" from user 1000");
  refusals.refused("user 1001", {}, "Ignoring \"ORVN Stop daemon\" from user 1001");
  EXPECT_THAT(log.lines, ElementsAre("Ignoring \"ORVN Stop daemon\" from user 1000",
                                     "Ignoring \"ORVN Stop daemon\" from user 1001"));

  loop.runFor(kWindow * 1.5);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "Ignored 999 more requests from user 1000 in the last 0.2 seconds");
  // The next window counts again; one with nothing in it ends the counting.
  refusals.refused("user 1000", {}, "Ignoring again");
  loop.runFor(kWindow);
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_THAT(log.lines[3], ::testing::StartsWith("Ignored 1 more requests from user 1000"));
  loop.runFor(kWindow * 1.5);
  EXPECT_EQ(refusals.sendersCounted(), 0u);
  EXPECT_EQ(log.lines.size(), 4u);

  refusals.refused("user 1000", {}, "Ignoring once more");
  EXPECT_EQ(log.lines.back(), "Ignoring once more");
}

}  // namespace
}  // namespace tolvern
