/*
 * Runs AlarmTimer on a live run loop and compares what it reports with what the kernel shows of
 * its timerfd under /proc. The fixture's handler appends events to a vector, and the tests turn
 * the loop themselves to let events arrive. Without root, or where the timer cannot be armed, the
 * tests are skipped.
 */
#include "platform/wake_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/clock.h"

namespace tolvern {
namespace {

// The fields of the timer's /proc/self/fdinfo entry.
std::string fdinfo(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Seconds left, as the kernel tells it ("it_value: (S, NS)").
double secondsLeft(int fd) {
  std::string info = fdinfo(fd);
  size_t at = info.find("it_value: (");
  if (at == std::string::npos) return -1;
  long seconds = 0, nanoseconds = 0;
  sscanf(info.c_str() + at, "it_value: (%ld, %ld)", &seconds, &nanoseconds);
  return seconds + nanoseconds / 1e9;
}

class AlarmTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_ = std::make_unique<AlarmTimer>(loop_, [this](WakeTimer::Event e) { events_.push_back(e); });
    std::string error;
    // A trial setting 60 seconds ahead, taken back below so that a test starts disarmed. Without
    // root it is not tried and error stays empty.
    if (geteuid() != 0 || !timer_->arm(systemClock().now() + 60, &error))
      GTEST_SKIP() << error << " (needs root and the kernel's alarm timers)";
    timer_->disarm();
  }
  // Declared before timer_ and so destroyed after it: the timer's destructor cancels its watch
  // while the loop still exists.
  RunLoop loop_;
  std::unique_ptr<AlarmTimer> timer_;
  std::vector<WakeTimer::Event> events_;
};

// What the booted machine's check reads too: the clock's id (8 is
// CLOCK_REALTIME_ALARM) and the time left; once disarmed, no such timer.
TEST_F(AlarmTimerTest, ItIsAWakeAlarmSetForTheInstantAsked) {
  std::string error;
  const double now = systemClock().now();
  ASSERT_TRUE(timer_->arm(now + 3600, &error)) << error;
  EXPECT_THAT(fdinfo(timer_->fd()), ::testing::HasSubstr("clockid: 8\n"));
  EXPECT_NEAR(secondsLeft(timer_->fd()), 3600, 5);
  EXPECT_EQ(timer_->armedFor(), now + 3600);
  // Kept because fd() gives -1 once disarmed, while the /proc check needs the old number.
  const int fd = timer_->fd();
  timer_->disarm();
  EXPECT_EQ(timer_->fd(), -1) << "no timer left to see";
  EXPECT_EQ(access(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), F_OK), -1);
  EXPECT_FALSE(timer_->armedFor());
  loop_.runOnce(0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(AlarmTimerTest, ItFiresOnTheLoopOnce) {
  std::string error;
  ASSERT_TRUE(timer_->arm(systemClock().now() + 0.1, &error)) << error;
  for (int i = 0; i < 50 && events_.empty(); ++i) loop_.runOnce(0.1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], WakeTimer::Event::Fired);
  EXPECT_FALSE(timer_->armedFor());
  // onReadable() disarms before it calls the handler, so a further turn should find nothing to
  // report.
  loop_.runOnce(0.2);
  EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace tolvern
