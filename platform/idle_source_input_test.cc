/*
 * Tests the input watcher with real FIFOs, inotify and epoll in a temporary folder, while the
 * device queries and the clock come from a fake. Tests write raw input_event records into the
 * FIFOs and move the fake clock by hand, so the expected idle times are exact. One test uses the
 * real device side instead, and the last one adds a RunLoop, which is not given the fake clock:
 * its pauses pass separately from the time the readings are based on.
 */
#include "platform/idle_source_input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

constexpr uint64_t kSecond = 1000000000u;

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Devices are FIFOs in a test folder; what each would tell through its
// ioctls, and the clock, are set by the test.
class FakeInputDevices : public InputDevices {
 public:
  UniqueFd open(const std::string& path) override {
    std::string name = baseName(path);
    // Opened for reading and writing, the FIFO has the watcher itself as a writer, so an empty one
    // gives EAGAIN after send() closes its end. Opened read-only, it gives end of file at that
    // point, which the watcher takes for a device that is gone.
    int flags = (readOnly.count(name) ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), flags));
    if (fd) names[fd.get()] = name;
    return fd;
  }
  bool reportsUserInput(int fd) override { return !notUserInput.count(names[fd]); }
  bool useMonotonicClock(int fd) override { return !realtimeStamps.count(names[fd]); }
  uint64_t monotonicNow() override { return now; }

  uint64_t now = 1000 * kSecond;
  std::set<std::string> notUserInput;    ///< switches, accelerometers
  std::set<std::string> realtimeStamps;  ///< devices whose clock cannot be set
  std::set<std::string> readOnly;        ///< opened without being their own writer
  std::map<int, std::string> names;
};

class InputWatcherTest : public ::testing::Test {
 protected:
  std::string folder() const { return root.at("/dev/input"); }
  void addNode(const std::string& name) {
    ASSERT_EQ(0, mkfifo((folder() + "/" + name).c_str(), 0600)) << name;
  }
  // Writes one event record, as the device would deliver it.
  void send(const std::string& name, uint16_t type, uint64_t stamp, uint16_t code = 30) {
    // With O_NONBLOCK this open fails at once when nobody has the FIFO open for reading, so the
    // watcher must have taken up the node before a test sends to it.
    UniqueFd fd(::open((folder() + "/" + name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd) << name;
    struct input_event event = {};
    event.input_event_sec = static_cast<time_t>(stamp / kSecond);
    // The record holds microseconds, so the remainder is divided by 1000; anything finer is lost,
    // and a stamp of 1 ns is delivered as 0.
    event.input_event_usec = static_cast<suseconds_t>(stamp % kSecond / 1000);
    event.type = type;
    event.code = code;
    event.value = 1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof event), write(fd.get(), &event, sizeof event));
  }
  std::unique_ptr<InputIdleWatcher> start() {
    std::string error;
    auto watcher = InputIdleWatcher::start(folder(), &error, devices);
    EXPECT_TRUE(watcher) << error;
    return watcher;
  }
  bool readable(const InputIdleWatcher& watcher) {
    struct pollfd p = {watcher.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

  void SetUp() override { root.makeDirs("/dev/input"); }

  TempRoot root;
  FakeInputDevices devices;
};

TEST_F(InputWatcherTest, WatchesOnlyEventNodesThatReportUserInput) {
  addNode("event0");
  addNode("event1");
  addNode("mouse0");
  // event1 is turned away by the device query and mouse0 by its name, which leaves event0 alone.
  devices.notUserInput.insert("event1");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  EXPECT_EQ(1u, watcher->deviceCount());
}

TEST_F(InputWatcherTest, BeforeAnyInputItClaimsOnlyTheTimeItHasWatched) {
  addNode("event0");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  devices.now += 42 * kSecond;
  watcher->process();
  auto reading = watcher->reading();
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->sawInput);
  EXPECT_EQ(42 * kSecond, reading->nanoseconds);
}

TEST_F(InputWatcherTest, KeysButtonsAndMotionCountOtherEventsDoNot) {
  struct Case {
    const char* what;
    uint16_t type;
    bool counts;
  } cases[] = {
      {"key or button", EV_KEY, true},     {"relative motion", EV_REL, true},
      {"absolute motion", EV_ABS, true},   {"switch", EV_SW, false},
      {"miscellaneous", EV_MSC, false},    {"report boundary", EV_SYN, false},
      {"led", EV_LED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own node name from the type number, and the node is unlinked at the end
    // so that the next watcher finds just its own device.
    std::string name = "event" + std::to_string(c.type);
    addNode(name);
    auto watcher = start();
    ASSERT_TRUE(watcher);
    uint64_t started = devices.now;
    send(name, c.type, devices.now + 5 * kSecond);
    devices.now += 8 * kSecond;
    EXPECT_TRUE(readable(*watcher));
    watcher->process();
    EXPECT_FALSE(readable(*watcher)) << "process() drains everything pending";
    auto reading = watcher->reading();
    ASSERT_TRUE(reading);
    EXPECT_EQ(c.counts, reading->sawInput);
    // A counted event stamped at 5 s and read at 8 s gives 3 s; an uncounted one leaves the full 8
    // s since watching began.
    EXPECT_EQ(c.counts ? 3 * kSecond : devices.now - started, reading->nanoseconds);
    unlink((folder() + "/" + name).c_str());
  }
}

TEST_F(InputWatcherTest, TheLatestStampWinsAndStampsAheadOfTheClockCountAsNow) {
  addNode("event0");
  addNode("event1");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  // The later stamp is written first and on the other device: whichever is drained last, 7 s must
  // win, leaving 10 - 7 = 3 s.
  send("event1", EV_KEY, devices.now + 7 * kSecond);
  send("event0", EV_REL, devices.now + 2 * kSecond);
  devices.now += 10 * kSecond;
  watcher->process();
  EXPECT_EQ(3 * kSecond, watcher->reading()->nanoseconds);

  // A stamp 60 s ahead is cut to the current time, so the idle time is 0 and not a wrapped
  // unsigned difference.
  send("event0", EV_KEY, devices.now + 60 * kSecond);
  watcher->process();
  EXPECT_EQ(0u, watcher->reading()->nanoseconds);
}

TEST_F(InputWatcherTest, DeviceWithoutMonotonicStampsCountsWhenItsEventIsTakenIn) {
  addNode("event0");
  devices.realtimeStamps.insert("event0");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  send("event0", EV_KEY, 1);  // a wall-clock stamp means nothing here
  // The event is taken in at 30 s, which becomes its time; the clock then moves 4 s further.
  devices.now += 30 * kSecond;
  watcher->process();
  devices.now += 4 * kSecond;
  EXPECT_EQ(4 * kSecond, watcher->reading()->nanoseconds);
}

TEST_F(InputWatcherTest, PicksUpPluggedDevicesAndDropsRemovedOnes) {
  auto watcher = start();
  ASSERT_TRUE(watcher);
  EXPECT_FALSE(watcher->reading()) << "nothing watched yet";

  addNode("event3");
  EXPECT_TRUE(readable(*watcher));
  watcher->process();
  EXPECT_EQ(1u, watcher->deviceCount());
  ASSERT_TRUE(watcher->reading());
  send("event3", EV_KEY, devices.now);
  devices.now += kSecond;
  watcher->process();
  EXPECT_TRUE(watcher->reading()->sawInput);

  // The removal is noticed through inotify alone, since the fake holds this FIFO open for writing
  // too and reading it would not show an end.
  ASSERT_EQ(0, unlink((folder() + "/event3").c_str()));
  watcher->process();
  EXPECT_EQ(0u, watcher->deviceCount());
  EXPECT_EQ(kSecond, watcher->reading()->nanoseconds) << "the last input is still known";
}

TEST_F(InputWatcherTest, DeviceThatHangsUpIsDroppedAfterItsLastEvents) {
  addNode("event0");
  devices.readOnly.insert("event0");
  auto watcher = start();
  ASSERT_TRUE(watcher);
  ASSERT_EQ(1u, watcher->deviceCount());
  // The node was opened read-only, so no writer is left once send() returns. The watcher reads the
  // record first and end of file next, which drops the device but keeps its input time.
  send("event0", EV_KEY, devices.now);  // the writer closes after this
  devices.now += 2 * kSecond;
  watcher->process();
  EXPECT_EQ(0u, watcher->deviceCount());
  EXPECT_TRUE(watcher->reading()->sawInput);
  EXPECT_EQ(2 * kSecond, watcher->reading()->nanoseconds);
}

// The real side asks the device through evdev's ioctls: a node that does not
// answer them (here a FIFO) is not an input device and is left closed.
TEST_F(InputWatcherTest, NodeThatIsNotAnEvdevDeviceIsLeftClosed) {
  addNode("event0");
  std::string error;
  auto watcher = InputIdleWatcher::start(folder(), &error);
  ASSERT_TRUE(watcher) << error;
  EXPECT_EQ(0u, watcher->deviceCount());
  EXPECT_FALSE(watcher->reading());
}

TEST_F(InputWatcherTest, MissingFolderCannotBeWatched) {
  std::string error;
  EXPECT_FALSE(InputIdleWatcher::start(root.at("/dev/nothing"), &error, devices));
  EXPECT_NE(std::string::npos, error.find("/dev/nothing")) << error;
}

TEST_F(InputWatcherTest, TheLoopLooksAtTheDevicesAtMostOncePerPauseWhileInputArrives) {
  addNode("event0");
  auto watcher = start();
  RunLoop loop;
  InputIdleLoopSource source(loop, *watcher, 1.0);
  EXPECT_TRUE(source.listening());
  loop.runFor(0.05);
  EXPECT_FALSE(watcher->reading()->sawInput) << "nothing to wake for";

  send("event0", EV_KEY, devices.now - kSecond);
  loop.runFor(0.05);
  EXPECT_TRUE(watcher->reading()->sawInput);
  EXPECT_FALSE(source.listening()) << "pausing after input";

  // Input during the pause waits for its end, which takes the latest.
  devices.now += 10 * kSecond;
  send("event0", EV_KEY, devices.now - 2 * kSecond);
  send("event0", EV_KEY, devices.now - kSecond);
  // At most about 0.25 s of the 1 s pause has passed after this run. The next 1.0 s carries the
  // loop past its end, where both records are read and the later stamp gives 1 s idle.
  loop.runFor(0.2);
  EXPECT_TRUE(readable(*watcher)) << "not taken in during the pause";
  loop.runFor(1.0);
  EXPECT_FALSE(readable(*watcher));
  EXPECT_EQ(watcher->reading()->nanoseconds, kSecond);
  EXPECT_FALSE(source.listening()) << "input came: another pause";

  // The second pause began during the previous run, so 1.2 s outlasts it; nothing is pending at
  // its end and the source listens again.
  loop.runFor(1.2);
  EXPECT_TRUE(source.listening()) << "a quiet pause ends the pausing";
}

}  // namespace
}  // namespace tolvern
