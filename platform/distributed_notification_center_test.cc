/*
 * Runs notification centers against private buses under a temporary root and checks who hears
 * which post, when, and with what sender and user information. Poster and observer usually share
 * one run loop in one thread: a post is sent at once, but callbacks run only when the test spins
 * the loop, and they append to a vector whose size tells when to stop. To show that something was
 * not delivered, tests spin a little longer or send a later marker post. Other senders are a
 * forked child or dbus-send, and a bus is lost by destroying its object.
 */
#include "platform/distributed_notification_center.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PrivateBus;
using testing::TempRoot;

class DistributedCenterTest : public ::testing::Test {
 protected:
  DistributedCenterTest() {
    root_.makeDirs("/bus");
    bus_ = std::make_unique<PrivateBus>(root_.at("/bus"));
  }

  // ASSERT macros cannot be used in a constructor, and a fatal failure here keeps the test body
  // from running without a bus.
  void SetUp() override { ASSERT_TRUE(bus_->running()); }

  // Runs `loop` until `count` notifications are in `received` (at most 5 s).
  bool runUntil(RunLoop& loop, const std::vector<DistributedNotification>& received,
                size_t count) {
    // Monotonic time keeps a change of the wall clock from shortening or stretching the wait.
    double deadline = clockSeconds(TimerClock::Monotonic) + 5;
    while (received.size() < count && clockSeconds(TimerClock::Monotonic) < deadline) {
      loop.runOnce(0.05);
    }
    // More than `count` also passes, so a test that wants an exact number must check the size
    // itself.
    return received.size() >= count;
  }

  // Posts from a child running as `who`, connected to `address`, and checks
  // the observer here learns `who`'s uid.
  void expectSenderUid(const std::string& address, const testing::TestUser& who);

  // Declared before bus_ and so destroyed after it: the bus goes while its directory still exists.
  TempRoot root_;
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(DistributedCenterTest, PostReachesAnotherConnectionThroughTheLoop) {
  RunLoop loop;
  DistributedNotificationCenter poster(loop, bus_->address());
  DistributedNotificationCenter observer(loop, bus_->address());
  std::vector<DistributedNotification> received;
  // The owner pointer is only compared, in removeObserver, and never dereferenced; any distinct
  // address will do.
  ASSERT_TRUE(observer.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); },
      "ORVN Tolvern Prefs Upated"));
  ASSERT_TRUE(poster.postNotificationName("ORVN Tolvern Prefs Upated"));
  EXPECT_TRUE(received.empty()) << "delivered through the loop, never inside the post";
  ASSERT_TRUE(runUntil(loop, received, 1));
  EXPECT_EQ(received[0].name, "ORVN Tolvern Prefs Upated");
  EXPECT_FALSE(received[0].userInfo);
  ASSERT_TRUE(received[0].senderUid);
  // The effective id is the right one to compare with, because deliver asks for the sender's
  // effective uid first and takes the real uid only if that fails.
  EXPECT_EQ(*received[0].senderUid, geteuid());
}

// A post that finds no bus drops the posts of the next moment without
// trying again (a runner without a bus posts after every job), and the
// first post after that moment reaches a bus that has come meanwhile.
TEST_F(DistributedCenterTest, APostWithoutABusIsTriedAgainOnlyAfterAMoment) {
  RunLoop loop;
  root_.makeDirs("/later");
  DistributedNotificationCenter poster(loop, "unix:path=" + root_.at("/later/system_bus_socket"));
  // The failed connection sets postsDroppedUntil to one second from now; the refusal of the next
  // post depends on that second not being over.
  EXPECT_FALSE(poster.postNotificationName("ORVN Tolvern Prefs Upated"));
  PrivateBus later(root_.at("/later"));
  ASSERT_TRUE(later.running());
  // The retry can succeed only if the new bus listens at exactly the address the poster was given.
  ASSERT_EQ(later.address(), "unix:path=" + root_.at("/later/system_bus_socket"));
  EXPECT_FALSE(poster.postNotificationName("ORVN Tolvern Prefs Upated")) << "not tried again yet";
  // A dropped post returns before touching postsDroppedUntil, so the pause still counts from the
  // first failure. If that was at 10.0 and this line runs at 10.3, posts are tried again from 11.0
  // and the loop waits until 11.3.
  const double retry = clockSeconds(TimerClock::Monotonic) + kPostRetrySeconds;
  while (clockSeconds(TimerClock::Monotonic) < retry) loop.runOnce(0.1);
  EXPECT_TRUE(poster.postNotificationName("ORVN Tolvern Prefs Upated"));
  EXPECT_TRUE(poster.connected());
}

TEST_F(DistributedCenterTest, SystemBusIsFoundThroughTheEnvironment) {
  bus_->exportAsSystemBus();
  RunLoop loop;
  DistributedNotificationCenter center(loop);
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(center.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); }, "ORVN UI Update needed"));
  // The center's own signal may already sit in sd-bus's buffer, where the fd would not show as
  // readable. Because a match exists, the post queues a look at the connection on the loop, and
  // that is what delivers it.
  ASSERT_TRUE(center.postNotificationName("ORVN UI Update needed"));
  EXPECT_TRUE(runUntil(loop, received, 1)) << "a process hears its own posts";
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DistributedCenterTest, UserInfoRoundTrip) {
  RunLoop loop;
  DistributedNotificationCenter poster(loop, bus_->address());
  DistributedNotificationCenter observer(loop, bus_->address());
  // The second dictionary has characters XML must escape. The empty one must arrive as a
  // dictionary with no entries: it is still written out as property-list text, whereas a null
  // userInfo is sent as an empty string and arrives as absent.
  const Dictionary infos[] = {
      Dictionary{{"ORVN Scroll log needed", Value(true)}},
      Dictionary{{"Percent", Value(50)}, {"Message", Value("Removing files <&> \"quoted\"")}},
      Dictionary{},
  };
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(observer.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); }, "info"));
  for (const Dictionary& info : infos) ASSERT_TRUE(poster.postNotificationName("info", &info, false));
  ASSERT_TRUE(runUntil(loop, received, std::size(infos)));
  // Comparing by index works because the bus keeps the order of one sender's messages and the
  // center delivers its queue from the front.
  for (size_t i = 0; i < std::size(infos); ++i) {
    ASSERT_TRUE(received[i].userInfo) << i;
    EXPECT_EQ(*received[i].userInfo, infos[i]) << i;
  }
}

TEST_F(DistributedCenterTest, ObserversGetOnlyTheNamesTheyObserve) {
  RunLoop loop;
  DistributedNotificationCenter poster(loop, bus_->address());
  // Names that need quoting in a bus match rule, each observed alone.
  const std::string names[] = {"ORVN Stop daemon", "it's quoted", "comma, and \\ backslash"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A new center for each name keeps its connection to that name's rule alone. The names with a
    // quote, comma or backslash get a rule without arg0, so the bus sends every notification and
    // only the comparison in deliver keeps the others out.
    DistributedNotificationCenter observer(loop, bus_->address());
    std::vector<DistributedNotification> received;
    ASSERT_TRUE(observer.addObserver(
        this, [&](const DistributedNotification& n) { received.push_back(n); }, name));
    ASSERT_TRUE(poster.postNotificationName(name + " other"));
    // One near miss is longer than the name and this one is a character shorter, "ORVN Stop daemo"
    // for the first, so a prefix comparison in either direction would be caught.
    ASSERT_TRUE(poster.postNotificationName(name.substr(0, name.size() - 1)));
    ASSERT_TRUE(poster.postNotificationName(name));
    ASSERT_TRUE(poster.postNotificationName(name));
    ASSERT_TRUE(runUntil(loop, received, 2));
    // runUntil stops at the second notification; this gives a wrongly delivered one time to arrive
    // before the exact count is checked.
    loop.runFor(0.1);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].name, name);
    EXPECT_EQ(received[1].name, name);
  }
}

// Two observations of one name by different owners share one subscription;
// each hears every post once.
TEST_F(DistributedCenterTest, EachObservationHearsEachPostOnce) {
  RunLoop loop;
  DistributedNotificationCenter center(loop, bus_->address());
  int first = 0;
  int second = 0;
  std::vector<DistributedNotification> marks;
  ASSERT_TRUE(center.addObserver(&first, [&](const DistributedNotification&) { ++first; }, "n"));
  ASSERT_TRUE(center.addObserver(&second, [&](const DistributedNotification&) { ++second; }, "n"));
  // The comma makes this rule match every notification, so the signal for "n" fits two matches and
  // onSignal is called twice with the same message. The counts stay at 1 only because it skips a
  // message that is already last in the queue.
  ASSERT_TRUE(center.addObserver(
      &marks, [&](const DistributedNotification& n) { marks.push_back(n); }, "comma, all"));
  ASSERT_TRUE(center.postNotificationName("n"));
  ASSERT_TRUE(center.postNotificationName("comma, all"));
  // The mark was posted after "n" on the same connection, so once it has arrived "n" has been
  // delivered too.
  ASSERT_TRUE(runUntil(loop, marks, 1));
  loop.runFor(0.05);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(marks.size(), 1u);
}

TEST_F(DistributedCenterTest, RemovedObserversHearNothingEvenDuringADelivery) {
  RunLoop loop;
  DistributedNotificationCenter center(loop, bus_->address());
  int first = 0;
  int second = 0;
  int other = 0;
  const void* firstOwner = &first;
  const void* secondOwner = &second;
  ASSERT_TRUE(center.addObserver(
      firstOwner, [&](const DistributedNotification&) {
        ++first;
        // deliver has already copied both recipients when this runs. The second is skipped because
        // removeObserver sets its removed flag, which deliver checks before each call.
        center.removeObserver(secondOwner);
      },
      "n"));
  // Must be added after the first owner: recipients are called in the order they were added, and
  // the removal has to come before this one's turn.
  ASSERT_TRUE(center.addObserver(secondOwner, [&](const DistributedNotification&) { ++second; }, "n"));
  std::vector<DistributedNotification> marks;
  ASSERT_TRUE(center.addObserver(
      &other, [&](const DistributedNotification& n) { marks.push_back(n); }, "mark"));
  ASSERT_TRUE(center.postNotificationName("n"));
  ASSERT_TRUE(center.postNotificationName("mark"));
  ASSERT_TRUE(runUntil(loop, marks, 1));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  center.removeObserver(firstOwner);
  // The last observation of "n" is gone and its match with it, so this post leaves no trace; the
  // mark after it shows when the loop has got past it.
  ASSERT_TRUE(center.postNotificationName("n"));
  ASSERT_TRUE(center.postNotificationName("mark"));
  ASSERT_TRUE(runUntil(loop, marks, 2));
  EXPECT_EQ(first, 1);
}

// A handler may spin the loop (the daemon's stop does); notifications that
// arrive meanwhile are delivered after it, in order, not inside it.
TEST_F(DistributedCenterTest, HandlerThatSpinsTheLoopIsNotReentered) {
  RunLoop loop;
  DistributedNotificationCenter poster(loop, bus_->address());
  DistributedNotificationCenter observer(loop, bus_->address());
  std::vector<std::string> events;
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(observer.addObserver(
      this,
      [&](const DistributedNotification& n) {
        events.push_back("begin " + n.name);
        if (n.name == "first") {
          poster.postNotificationName("second");
          // "second" reaches the observer's connection during this spin, but onBusReadable returns
          // at once while dispatching is set. The outer drainInput finds the signal on its next
          // round, after this handler has returned.
          loop.runFor(0.1);
        }
        events.push_back("end " + n.name);
        // Recorded at the end of the handler, so runUntil counts finished deliveries.
        received.push_back(n);
      },
      "first"));
  ASSERT_TRUE(observer.addObserver(
      &events,
      [&](const DistributedNotification& n) {
        events.push_back("begin " + n.name);
        events.push_back("end " + n.name);
        received.push_back(n);
      },
      "second"));
  ASSERT_TRUE(poster.postNotificationName("first"));
  ASSERT_TRUE(runUntil(loop, received, 2));
  // A nested delivery would give "begin first", "begin second", "end second", "end first" instead.
  EXPECT_EQ(events, (std::vector<std::string>{"begin first", "end first", "begin second",
                                              "end second"}));
}

// The receiver learns who sent a post, so it can refuse ordinary users.
// On the permissive test bus and on one with a system bus's default policy
// (signals allowed, method calls only to the bus itself).
TEST_F(DistributedCenterTest, SenderUidOfAnotherUser) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  root_.makeDirs("/strict-bus");
  PrivateBus strict(root_.at("/strict-bus"), {}, false);
  ASSERT_TRUE(strict.running());
  for (const std::string& address : {bus_->address(), strict.address()}) {
    SCOPED_TRACE(address);
    // A fatal failure in the helper returns only from the helper, so the other bus is still tried;
    // the trace tells which one failed.
    expectSenderUid(address, *user);
  }
}

void DistributedCenterTest::expectSenderUid(const std::string& address,
                                            const testing::TestUser& who) {
  const testing::TestUser* user = &who;
  RunLoop loop;
  DistributedNotificationCenter observer(loop, address);
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(observer.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); }, "ORVN Stop daemon"));

  // Two pipes keep parent and child in step: a byte on `posted` says the post has been sent, and
  // the child then waits on `release` until the parent has handled it.
  int posted[2];
  int release[2];
  ASSERT_EQ(pipe2(posted, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  UniqueFd postedRead(posted[0]), postedWrite(posted[1]);
  UniqueFd releaseRead(release[0]), releaseWrite(release[1]);
  pid_t child = fork();
  if (child == 0) {
    // Stays connected until the parent has read the post, so the bus can
    // still tell who sent it.
    releaseWrite.reset();
    postedRead.reset();
    // The group has to change first, since the process may no longer do so once it has given up
    // its user id.
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(2);
    // The observer copied by fork shares the parent's bus connection, so the child leaves it alone
    // and posts through a loop and center of its own.
    RunLoop childLoop;
    DistributedNotificationCenter center(childLoop, address);
    if (!center.postNotificationName("ORVN Stop daemon")) _exit(3);
    char c = 'x';
    if (write(postedWrite.get(), &c, 1) != 1) _exit(4);
    postedWrite.reset();
    // No byte is ever sent here: the read returns 0 when the parent closes its end, and only a
    // negative result is an error.
    if (read(releaseRead.get(), &c, 1) < 0) _exit(5);
    // Leaving with _exit runs no destructors, so the child does not tear down its copies of the
    // observer, the bus and the temporary root.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // With the parent's copy closed, a child that fails before writing closes the last write end,
  // and the read below returns 0 instead of blocking forever.
  postedWrite.reset();
  releaseRead.reset();
  char c;
  EXPECT_EQ(read(postedRead.get(), &c, 1), 1);
  // Kept rather than asserted at once, so that the child is released and reaped even when nothing
  // arrived.
  bool got = runUntil(loop, received, 1);
  releaseWrite.reset();
  int status = -1;
  waitpid(child, &status, 0);
  // This is the raw wait status, 0 only for a normal exit with code 0; the child's _exit(3) would
  // show as 768.
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(got);
  ASSERT_TRUE(received[0].senderUid);
  EXPECT_EQ(*received[0].senderUid, user->uid);
}

TEST_F(DistributedCenterTest, PostFromOtherProgramsIsUnderstood) {
  if (access("/usr/bin/dbus-send", X_OK) != 0) GTEST_SKIP() << "no dbus-send";
  RunLoop loop;
  DistributedNotificationCenter observer(loop, bus_->address());
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(observer.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); },
      "ORVN Tolvern uninstall progress"));
  const char* info =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Message</key>\n\t<string>Done</string>\n\t<key>Percent</key>\n"
      "\t<integer>100</integer>\n</dict>\n</plist>\n";
  // dbus-send takes the interface and member joined by a dot and a type before each argument; two
  // strings give the "ss" that deliver reads. It has exited before the loop runs, so the bus may
  // no longer know the sender and senderUid is not checked.
  testing::RunResult result = testing::runProcess(
      {.argv = {"/usr/bin/dbus-send", "--bus=" + bus_->address(), "--type=signal",
                kDistributedNotificationPath,
                std::string(kDistributedNotificationInterface) + "." +
                    kDistributedNotificationMember,
                "string:ORVN Tolvern uninstall progress", std::string("string:") + info}});
  ASSERT_EQ(result.exitStatus(), 0) << result.err;
  ASSERT_TRUE(runUntil(loop, received, 1));
  ASSERT_TRUE(received[0].userInfo);
  EXPECT_EQ(*received[0].userInfo,
            (Dictionary{{"Message", Value("Done")}, {"Percent", Value(100)}}));
}

TEST_F(DistributedCenterTest, MalformedUserInfoArrivesAsNone) {
  if (access("/usr/bin/dbus-send", X_OK) != 0) GTEST_SKIP() << "no dbus-send";
  RunLoop loop;
  DistributedNotificationCenter observer(loop, bus_->address());
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(observer.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); }, "bad"));
  // The first text breaks off inside a key and does not parse; the second parses but holds an
  // array. Either way deliver leaves userInfo unset and still calls the observer.
  const char* payloads[] = {"string:<plist><dict><key>x", "string:<plist><array/></plist>"};
  for (const char* payload : payloads) {
    testing::RunResult result = testing::runProcess(
        {.argv = {"/usr/bin/dbus-send", "--bus=" + bus_->address(), "--type=signal",
                  kDistributedNotificationPath,
                  std::string(kDistributedNotificationInterface) + "." +
                      kDistributedNotificationMember,
                  "string:bad", payload}});
    ASSERT_EQ(result.exitStatus(), 0) << result.err;
  }
  ASSERT_TRUE(runUntil(loop, received, 2));
  EXPECT_FALSE(received[0].userInfo);
  EXPECT_FALSE(received[1].userInfo);
}

TEST(DistributedCenterWithoutBus, PostsAreDroppedAndObservingIsSkipped) {
  TempRoot root;
  RunLoop loop;
  DistributedNotificationCenter center(loop, "unix:path=" + root.at("/no/socket"));
  EXPECT_FALSE(center.postNotificationName("ORVN UI Update needed"));
  EXPECT_FALSE(center.connected());
  EXPECT_FALSE(center.lastError().empty());
  int calls = 0;
  // The pause after a failed post does not apply to observers, so this tries to connect again. As
  // the center is not set to reconnect, the callback is not kept.
  EXPECT_FALSE(center.addObserver(&calls, [&](const DistributedNotification&) { ++calls; }, "x"));
  loop.runFor(0.05);
  EXPECT_EQ(calls, 0);
  center.removeObserver(&calls);
}

TEST(DistributedCenterWithoutBus, SystemBusUnreachable) {
  TempRoot root;
  // Has to be set before the first post, because the center connects only then.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.at("/none")).c_str(), 1);
  RunLoop loop;
  DistributedNotificationCenter center(loop);
  EXPECT_FALSE(center.postNotificationName("ORVN Tolvern Prefs Upated"));
  EXPECT_FALSE(center.addObserver(&loop, [](const DistributedNotification&) {}, "x"));
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(DistributedCenterTest, BusGoingAwayIsSurvived) {
  RunLoop loop;
  DistributedNotificationCenter center(loop, bus_->address());
  ASSERT_TRUE(center.postNotificationName("x"));
  ASSERT_TRUE(center.addObserver(this, [](const DistributedNotification&) {}, "x"));
  bus_.reset();
  // The closed connection is noticed only when the loop runs: processing its input fails and the
  // center disconnects. The observation stays registered, but no retry is scheduled without
  // setReconnectWhenLost.
  loop.runFor(0.1);
  EXPECT_FALSE(center.connected());
  EXPECT_FALSE(center.postNotificationName("x"));
}

TEST_F(DistributedCenterTest, AReconnectingCenterHearsAgainAfterTheBusRestarts) {
  RunLoop loop;
  DistributedNotificationCenter center(loop, bus_->address());
  center.setReconnectWhenLost(true);
  std::vector<DistributedNotification> received;
  ASSERT_TRUE(center.addObserver(
      this, [&](const DistributedNotification& n) { received.push_back(n); }, "ORVN Stop daemon"));
  bus_.reset();
  // The new bus must listen at the same path, and binding to one that still exists fails. The
  // result is ignored because the file may already be gone.
  unlink(root_.at("/bus/system_bus_socket").c_str());
  loop.runFor(0.1);
  EXPECT_FALSE(center.connected());
  bus_ = std::make_unique<PrivateBus>(root_.at("/bus"));
  ASSERT_TRUE(bus_->running());
  // Retries come 1, 2 and 4 seconds apart, so about 1, 3 and 7 seconds after the loss, and ten
  // seconds leave room for three of them.
  double deadline = clockSeconds(TimerClock::Monotonic) + 10;
  while (!center.connected() && clockSeconds(TimerClock::Monotonic) < deadline) loop.runOnce(0.1);
  ASSERT_TRUE(center.connected()) << center.lastError();
  DistributedNotificationCenter poster(loop, bus_->address());
  // connect subscribes the kept observations before it returns, so a center that reports itself
  // connected can already hear this post.
  ASSERT_TRUE(poster.postNotificationName("ORVN Stop daemon"));
  ASSERT_TRUE(runUntil(loop, received, 1));
  EXPECT_EQ(received[0].name, "ORVN Stop daemon");
}

TEST(DistributedCenterWithoutBus, AReconnectingCenterKeepsItsObservationsUntilABusComes) {
  TempRoot root;
  root.makeDirs("/bus");
  RunLoop loop;
  DistributedNotificationCenter center(loop, "unix:path=" + root.at("/bus/system_bus_socket"));
  // Must come before addObserver, which otherwise discards the observation when there is no bus.
  center.setReconnectWhenLost(true);
  std::vector<DistributedNotification> received;
  // False means only that nothing is subscribed yet; the observation is kept and the first retry
  // is scheduled.
  EXPECT_FALSE(center.addObserver(
      &root, [&](const DistributedNotification& n) { received.push_back(n); }, "late"));
  PrivateBus bus(root.at("/bus"));
  ASSERT_TRUE(bus.running());
  double deadline = clockSeconds(TimerClock::Monotonic) + 10;
  while (!center.connected() && clockSeconds(TimerClock::Monotonic) < deadline) loop.runOnce(0.1);
  ASSERT_TRUE(center.connected());
  DistributedNotificationCenter poster(loop, bus.address());
  ASSERT_TRUE(poster.postNotificationName("late"));
  deadline = clockSeconds(TimerClock::Monotonic) + 5;
  while (received.empty() && clockSeconds(TimerClock::Monotonic) < deadline) loop.runOnce(0.05);
  EXPECT_EQ(received.size(), 1u);
}

}  // namespace
}  // namespace tolvern
