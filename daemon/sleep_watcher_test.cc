/*
 * Drives the watcher with a mock logind on a private bus and with a fake clock offset, then checks
 * the names posted, their order and the lock. A test changes the bus or slept_, runs the main loop
 * and looks at posted_. The watcher is local to each test, so it is gone before the fixture
 * members its callbacks use.
 */
#include "daemon/sleep_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "jobs/scheduler.h"
#include "platform/run_loop.h"
#include "testsupport/logind_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SleepWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {kSystemWillSleepNotification, kSystemPoweredOnNotification}) {
      center_.addObserver(
          this, [this](const Notification& n) { posted_.push_back(n.name); }, name);
    }
  }

  // The lambda reads slept_ at each check, so a test makes the machine "sleep" by raising it.
  ComOrvaneSleepWatcher::Options options(std::optional<std::string> address) {
    return {std::move(address), [this] { return slept_; }};
  }

  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    double end = clockSeconds(TimerClock::Monotonic) + seconds;
    while (!done() && clockSeconds(TimerClock::Monotonic) < end) mainRunLoop().runFor(0.01);
    return done();
  }
  void settle() { mainRunLoop().runFor(0.1); }

  // Gives a second bus the directory, and so the address, of the first, which the watcher keeps
  // for its retries. The old socket file must go first, as a bind to an existing path fails.
  std::unique_ptr<testing::PrivateBus> startBus() {
    unlink(root_.at("/bus/system_bus_socket").c_str());
    root_.makeDirs("/bus");
    auto bus = std::make_unique<testing::PrivateBus>(root_.at("/bus"));
    EXPECT_TRUE(bus->running());
    return bus;
  }

  testing::TempRoot root_;
  NotificationCenter center_;
  std::vector<std::string> posted_;
  // Starts above zero to show that an offset present at start-up is no wake.
  double slept_ = 5.0;
};

TEST_F(SleepWatcherTest, WithoutLogindTheClockBackstopTellsOfEachWake) {
  ComOrvaneSleepWatcher watcher(mainRunLoop(), center_,
                                options("unix:path=" + root_.at("/no-bus")));
  EXPECT_FALSE(watcher.watchingLogind());
  // `posts` is the running total. 5.8 is 0.8 above the baseline of 5.0 and leaves it in place;
  // 65.8 is 60.8 above and becomes the new baseline, so staying there adds nothing; 70.0 is 4.2
  // above that.
  struct Step {
    const char* what;
    double slept;
    size_t posts;
  } steps[] = {
      {"no sleep", 5.0, 0},
      {"less than a second", 5.8, 0},
      {"a sleep of a minute", 65.8, 1},
      {"nothing new", 65.8, 1},
      {"another sleep", 70.0, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    slept_ = s.slept;
    mainRunLoop().wakeUp();
    settle();
    EXPECT_EQ(posted_.size(), s.posts);
  }
  EXPECT_THAT(posted_, ElementsAre(kSystemPoweredOnNotification, kSystemPoweredOnNotification));
}

TEST_F(SleepWatcherTest, LogindsSleepAndWakeWithTheDelayLock) {
  auto bus = startBus();
  testing::LogindMock logind(bus->address());
  ASSERT_TRUE(logind.running());
  ComOrvaneSleepWatcher watcher(mainRunLoop(), center_, options(bus->address()));
  ASSERT_TRUE(watcher.watchingLogind()) << watcher.lastError();
  EXPECT_TRUE(watcher.holdsInhibitor());
  EXPECT_EQ(logind.inhibitorCount(), 1);

  ASSERT_TRUE(logind.emitPrepareForSleep(true));
  ASSERT_TRUE(runUntil([&] { return !posted_.empty(); }));
  settle();
  EXPECT_THAT(posted_, ElementsAre(kSystemWillSleepNotification));
  EXPECT_FALSE(watcher.holdsInhibitor());
  EXPECT_TRUE(testing::eventually([&] { return logind.inhibitorCount() == 0; }))
      << "the lock is given back once the sleep was noted";

  // The clocks show the sleep before logind's wake message arrives: the
  // backstop leaves the wake to logind.
  slept_ += 600;
  mainRunLoop().wakeUp();
  settle();
  EXPECT_EQ(posted_.size(), 1u);

  ASSERT_TRUE(logind.emitPrepareForSleep(false));
  ASSERT_TRUE(runUntil([&] { return posted_.size() >= 2; }));
  settle();
  // Still two: the backstop took 605 as its baseline when it left the wake to logind, so it adds
  // no post of its own.
  EXPECT_THAT(posted_, ElementsAre(kSystemWillSleepNotification, kSystemPoweredOnNotification));
  EXPECT_TRUE(watcher.holdsInhibitor());
  EXPECT_EQ(logind.inhibitorCount(), 1);
}

TEST_F(SleepWatcherTest, ASleepSignalFromAnyoneButLogindIsIgnored) {
  auto bus = startBus();
  testing::LogindMock logind(bus->address());
  ASSERT_TRUE(logind.running());
  ComOrvaneSleepWatcher watcher(mainRunLoop(), center_, options(bus->address()));
  ASSERT_TRUE(watcher.watchingLogind());
  ASSERT_TRUE(logind.emitPrepareForSleepAsImpostor(true));
  // No event marks a signal that is ignored, so the test waits a fixed time for a post that must
  // not come.
  mainRunLoop().runFor(0.3);
  EXPECT_THAT(posted_, IsEmpty());
  EXPECT_TRUE(watcher.holdsInhibitor());
}

TEST_F(SleepWatcherTest, ABusWithoutLogindLeavesTheBackstop) {
  auto bus = startBus();
  // The connection succeeds but the Inhibit call finds no owner for logind's name, so the watcher
  // drops the bus again and does not retry.
  ComOrvaneSleepWatcher watcher(mainRunLoop(), center_, options(bus->address()));
  EXPECT_FALSE(watcher.watchingLogind());
  EXPECT_FALSE(watcher.holdsInhibitor());
  slept_ += 30;
  mainRunLoop().wakeUp();
  settle();
  EXPECT_THAT(posted_, ElementsAre(kSystemPoweredOnNotification));
}

TEST_F(SleepWatcherTest, AfterTheBusRestartsTheWatcherSubscribesAgain) {
  auto bus = startBus();
  auto logind = std::make_unique<testing::LogindMock>(bus->address());
  ASSERT_TRUE(logind->running());
  ComOrvaneSleepWatcher watcher(mainRunLoop(), center_, options(bus->address()));
  ASSERT_TRUE(watcher.watchingLogind());

  logind.reset();
  bus.reset();
  ASSERT_TRUE(runUntil([&] { return !watcher.watchingLogind(); }, 5));
  bus = startBus();
  logind = std::make_unique<testing::LogindMock>(bus->address());
  ASSERT_TRUE(logind->running());
  // The retries come about 1, 3 and 7 seconds after the loss, as the waits are 1, 2 and 4 seconds,
  // so ten seconds leave room for early ones that fail.
  ASSERT_TRUE(runUntil([&] { return watcher.watchingLogind(); }, 10)) << watcher.lastError();
  ASSERT_TRUE(logind->emitPrepareForSleep(true));
  ASSERT_TRUE(runUntil([&] { return !posted_.empty(); }));
  EXPECT_THAT(posted_, ElementsAre(kSystemWillSleepNotification));
}

}  // namespace
}  // namespace tolvern
