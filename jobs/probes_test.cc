/*
 * Checks the idle-time arithmetic, the choice between watcher and logind readings, and what the
 * real probes report for fixture files and message buses. Conversions and the combining rule run
 * through tables of cases, the free functions run against a FakeProbes installed for one scope,
 * and RealSystemProbes runs over a temporary root. The bus address and the current probes are
 * process-wide, so scope guards set and undo them, and declaration order decides what is torn down
 * first. In the real-probe tests a failure is told by the returned value together with the exact
 * text on standard error.
 */
#include "jobs/probes.h"

#include <stdlib.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::TempRoot;

constexpr uint64_t kMs = 1000000u;  // nanoseconds per millisecond
constexpr uint64_t k2To32 = 1ull << 32;

// The division comes first and the cut to 32 bits second: UINT64_MAX ns is 18446744073709 ms,
// whose low 32 bits are 4154504685, read as -140462611. A count of 2^32 - 1 ms comes out as -1,
// the same value as a failure.
TEST(ProbesTest, NanosecondsBecomeTheLow32BitsOfTheMillisecondCount) {
  struct Case {
    uint64_t nanoseconds;
    int32_t milliseconds;
  } cases[] = {
      {0, 0},
      {kMs - 1, 0},
      {1499 * kMs + 999999, 1499},
      {k2To32 * kMs, 0},
      {(k2To32 + 5) * kMs, 5},
      {(1ull << 31) * kMs, INT32_MIN},
      {(k2To32 - 1) * kMs, -1},
      {UINT64_MAX, static_cast<int32_t>(static_cast<uint32_t>(UINT64_MAX / kMs))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.milliseconds, idleMillisecondsFromNanoseconds(c.nanoseconds)) << c.nanoseconds;
}

TEST(ProbesTest, MillisecondsRoundToNearestSecondWithHalvesToEven) {
  struct Case {
    int32_t milliseconds;
    uint32_t seconds;
  } cases[] = {
      {0, 0},        {499, 0},      {500, 0},     {501, 1},
      {1499, 1},     {1500, 2},     {2500, 2},    {3500, 4},
      {-1, 0xFFFFFFFFu},
      // Other negative readings are large unsigned counts, not failures.
      {-2, 4294967u}, {INT32_MIN, 2147484u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.seconds, idleSecondsFromMilliseconds(c.milliseconds)) << c.milliseconds;
}

// Sets DBUS_SYSTEM_BUS_ADDRESS for one scope.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::string& address) {
    const char* saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The text is copied because setenv may invalidate the pointer getenv returned. An absent
    // saved_ means the variable was unset, which is kept apart from set but empty.
    if (saved) saved_ = saved;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedBusAddress() {
    if (saved_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> saved_;
};

// Replaces the current probes for one test.
class ScopedProbes {
 public:
  explicit ScopedProbes(SystemProbes* probes) { setSystemProbesForTesting(probes); }
  // Goes back to the real probes, not to those current before, so these scopes must not be nested.
  ~ScopedProbes() { setSystemProbesForTesting(nullptr); }
};

TEST(ProbesTest, FreeFunctionsAskTheCurrentProbes) {
  // Declared outside the block so that it outlives the guard, since the installed pointer is not
  // owned.
  FakeProbes fake;
  {
    ScopedProbes scoped(&fake);
    fake.setPowerSourceState(kPowerSourceBattery);
    fake.setIdleMilliseconds(2500);
    EXPECT_EQ(kPowerSourceBattery, powerSourceState());
    EXPECT_EQ(2500, idleTimeMilliseconds());
    EXPECT_EQ(2u, idleTimeSeconds());
    fake.setIdleUnreadable();
    EXPECT_EQ(kIdleTimeMillisecondsFailure, idleTimeMilliseconds());
    EXPECT_EQ(kIdleTimeSecondsFailure, idleTimeSeconds());
    // 4294967 + 7 seconds are 4294974000 ms, which less 2^32 leaves 6704. The setter must also end
    // the unreadable state set above, or the next reading would still be -1.
    fake.setIdleSeconds(k2To32 / 1000 + 7);  // wraps like a real reading
    EXPECT_EQ(static_cast<int32_t>((k2To32 / 1000 + 7) * 1000 - k2To32), idleTimeMilliseconds());
    EXPECT_EQ(1, fake.powerSourceCalls());
    // Three readings in milliseconds and two in seconds: idleTimeSeconds goes through
    // idleTimeMilliseconds, so it counts as an idle call too.
    EXPECT_EQ(5, fake.idleCalls());
  }
  EXPECT_EQ(&realSystemProbes(), &systemProbes());
}

TEST(ProbesTest, WatcherReadingIsCombinedWithLogindOnlyBeforeInputWasSeen) {
  using Watched = std::optional<InputIdleWatcher::Reading>;
  const IdleReading logindFails = IdleReading::failure(IdleReadStep::kListSessions, "down");
  struct Case {
    const char* what;
    Watched watched;
    IdleReading logind;
    bool logindAsked;
    IdleReading expected;
  } cases[] = {
      {"no watcher: logind's reading", std::nullopt, IdleReading::success(9 * kMs), true,
       IdleReading::success(9 * kMs)},
      {"no watcher: logind's failure", std::nullopt, logindFails, true, logindFails},
      {"input seen: the watcher alone", InputIdleWatcher::Reading{4 * kMs, true},
       IdleReading::success(90 * kMs), false, IdleReading::success(4 * kMs)},
      {"no input yet, logind says more", InputIdleWatcher::Reading{4 * kMs, false},
       IdleReading::success(90 * kMs), true, IdleReading::success(90 * kMs)},
      {"no input yet, logind says less", InputIdleWatcher::Reading{40 * kMs, false},
       IdleReading::success(2 * kMs), true, IdleReading::success(40 * kMs)},
      {"no input yet, logind fails", InputIdleWatcher::Reading{40 * kMs, false}, logindFails,
       true, IdleReading::success(40 * kMs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the flag shows whether this very call reached for logind; a watcher
    // that has seen input must not cause that.
    bool asked = false;
    IdleReading got = combineIdleReadings(c.watched, [&] {
      asked = true;
      return c.logind;
    });
    EXPECT_EQ(c.logindAsked, asked);
    EXPECT_EQ(c.expected.ok, got.ok);
    EXPECT_EQ(c.expected.nanoseconds, got.nanoseconds);
    EXPECT_EQ(c.expected.failedStep, got.failedStep);
  }
}

void writeSupply(const TempRoot& root, const std::string& name,
                 std::vector<std::pair<std::string, std::string>> attributes) {
  // The newline matches the form in which the kernel writes these attributes. A further call with
  // another name adds a supply beside those already there.
  for (const auto& [key, value] : attributes)
    root.writeFile("/sys/class/power_supply/" + name + "/" + key, value + "\n");
}

TEST(RealProbesTest, PowerStateMapsTheSuppliesOntoTheResultValues) {
  // One object serves both roots below, so the supply folder has to be looked up at the time of
  // the call, not at construction.
  RealSystemProbes probes;
  {
    TempRoot root;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << "no battery prints nothing";
  }
  {
    TempRoot root;
    // Neither "present" nor "scope" is written: a battery lacking both still counts as a system
    // battery.
    writeSupply(root, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
    EXPECT_EQ(kPowerSourceBattery, probes.powerSourceState());
    // The battery is still discharging here; an online supply that is not a battery outranks it.
    writeSupply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    EXPECT_EQ(kPowerSourceMains, probes.powerSourceState()) << "read afresh on every call";
  }
}

TEST(RealProbesTest, UnreadablePowerSupplyFolderIsUnknownWithAMessage) {
  TempRoot root;
  // A regular file in the folder's place exists but cannot be listed, which sets this case apart
  // from a missing folder, where nothing is printed.
  root.writeFile("/sys/class/power_supply", "");
  RealSystemProbes probes;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
  EXPECT_EQ("IOMasterPort failure\n", ::testing::internal::GetCapturedStderr());
}

// Numbers wrap and stay silent: 4294968796 less 2^32 is 1500, and 4294967295 reads as -1 without a
// message. Text that is not a plain decimal count, a sign included, gives the same -1 but with the
// message.
TEST(RealProbesTest, TestRootIdleFileDictatesTheIdleTime) {
  struct Case {
    const char* content;
    int32_t milliseconds;
    uint32_t seconds;
    const char* message;
  } cases[] = {
      {"1500\n", 1500, 2, ""},
      {"0", 0, 0, ""},
      {"4294967296", 0, 0, ""},
      {"4294968796", 1500, 2, ""},
      {"4294967295", -1, 0xFFFFFFFFu, ""},
      {"soon", -1, 0xFFFFFFFFu, "Property lookup failure\n"},
      {"", -1, 0xFFFFFFFFu, "Property lookup failure\n"},
      {"-5", -1, 0xFFFFFFFFu, "Property lookup failure\n"},
  };
  TempRoot root;
  RealSystemProbes probes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    root.writeFile("/run/tolvern-test/idle-ms", c.content);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.milliseconds, probes.idleTimeMilliseconds());
    EXPECT_EQ(c.seconds, probes.idleTimeSeconds());
    // Both calls above take a reading of their own, so a failing case prints its line twice.
    std::string expectedMessages = std::string(c.message) + c.message;
    EXPECT_EQ(expectedMessages, ::testing::internal::GetCapturedStderr());
  }
}

// Without a system bus, and with nothing to watch, the idle time is
// unreadable, which the job gate treats as idle enough.
TEST(RealProbesTest, IdleTimeWithoutBusIsTheFailureValueWithAMessage) {
  TempRoot root;
  // Nothing creates this socket path, so connecting to the system bus fails whatever bus the host
  // runs.
  ScopedBusAddress address("unix:path=" + root.at("/no-bus"));
  RealSystemProbes probes;
  std::string error;
  // With no watcher running, the readings below depend on logind alone. Standard error is captured
  // after this call, so the expected text covers just the two readings.
  EXPECT_EQ(nullptr, probes.startWatchingInput(&error)) << "no /dev/input under the root";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kIdleTimeMillisecondsFailure, probes.idleTimeMilliseconds());
  EXPECT_EQ(kIdleTimeSecondsFailure, probes.idleTimeSeconds());
  EXPECT_EQ("IOMasterPort failure\nIOMasterPort failure\n",
            ::testing::internal::GetCapturedStderr());
}

TEST(RealProbesTest, IdleTimeWithoutLogindOnTheBusNamesTheListStep) {
  TempRoot root;
  testing::PrivateBus bus(root.path());
  // Stops the test here if the bus did not start; otherwise the failure would be that of a missing
  // bus, not of the session list.
  ASSERT_TRUE(bus.running());
  // Declared after the bus, so the old address is back in the environment before the bus goes
  // away.
  ScopedBusAddress address(bus.address());
  RealSystemProbes probes;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kIdleTimeMillisecondsFailure, probes.idleTimeMilliseconds());
  EXPECT_EQ("IOServiceGetMatchingServices failure\n", ::testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace tolvern
