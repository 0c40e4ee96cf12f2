/*
 * Checks how idle nanoseconds become milliseconds and seconds, how an input watcher's reading is
 * combined with logind's, and what the real probes return, print and log when a source cannot be
 * read. The tests of the real probes put files under a temporary root, point the bus address at a
 * private bus or at a socket that is not there, and then compare results, standard error and
 * captured log lines. Bus address, current probes and reporting form are shared by the whole
 * process, so scoped objects put them back before the next test runs.
 */
#include "jobs/probes.h"

#include <stdlib.h>

#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "platform/paths.h"
#include "testsupport/captured_log.h"
#include "testsupport/logind_mock.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::CapturedLog;
using testing::TempRoot;

constexpr uint64_t kMs = 1000000u;  // nanoseconds per millisecond
// Millisecond counts keep 32 bits, so a count this large reads as 0 again.
constexpr uint64_t k2To32 = 1ull << 32;

// The division by kMs rounds down, and the low 32 bits of the quotient are then read as a signed
// number. So 2^32 + 5 milliseconds give 5, 2^31 give INT32_MIN, and 2^32 - 1 give -1, the same
// number a failed reading gives.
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

// A half goes to the even neighbour: 500 gives 0, 1500 and 2500 both give 2, 3500 gives 4. -1 is
// passed on as the failure value 0xFFFFFFFF, while -2 is taken as unsigned 4294967294 and divided,
// which gives 4294967.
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
    // Copied at once, since the pointer from getenv may no longer hold the old text after the
    // setenv below.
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
  // Empty when the variable was not set at all; the destructor then removes it instead of leaving
  // an empty address behind.
  std::optional<std::string> saved_;
};

// Replaces the current probes for one test.
class ScopedProbes {
 public:
  // The probes stay the caller's and must outlive this object. The earlier probes are not
  // remembered: the destructor goes back to the real ones, so an inner scope would end an outer
  // one's replacement too.
  explicit ScopedProbes(SystemProbes* probes) { setSystemProbesForTesting(probes); }
  ~ScopedProbes() { setSystemProbesForTesting(nullptr); }
};

TEST(ProbesTest, FreeFunctionsAskTheCurrentProbes) {
  // Declared outside the block, so that it is still there when the scope's destructor lets go of
  // it and its call counts can be read.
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
    fake.setIdleSeconds(k2To32 / 1000 + 7);  // wraps like a real reading
    // 4294967 + 7 seconds are 4294974000 ms; less 2^32 that leaves 6704.
    EXPECT_EQ(static_cast<int32_t>((k2To32 / 1000 + 7) * 1000 - k2To32), idleTimeMilliseconds());
    EXPECT_EQ(1, fake.powerSourceCalls());
    // Three millisecond and two second queries: asking for seconds costs one probe call as well,
    // with the rounding done on its result.
    EXPECT_EQ(5, fake.idleCalls());
  }
  EXPECT_EQ(&realSystemProbes(), &systemProbes());
}

// Once input was seen the watcher's time stands, even when logind names a longer one. Before that
// the longer of the two wins: 4 ms against logind's 90 gives 90, and 40 against 2 gives 40. A
// logind failure counts as the result only when there is no watcher reading to fall back on.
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
    bool asked = false;
    // logind is handed over as a callable, so the test can tell whether it was asked at all and
    // not just whether its answer was used.
    IdleReading got = combineIdleReadings(c.watched, [&] {
      asked = true;
      return c.logind;
    });
    EXPECT_EQ(c.logindAsked, asked);
    EXPECT_EQ(c.expected.ok, got.ok);
    EXPECT_EQ(c.expected.nanoseconds, got.nanoseconds);
    // Compared for successes too, so a success has to carry the same step value that
    // IdleReading::success sets.
    EXPECT_EQ(c.expected.failedStep, got.failedStep);
  }
}

// Writes one file for each attribute, with a line end after the value as in sysfs. Supplies
// written earlier to the same root stay, so calls add up.
void writeSupply(const TempRoot& root, const std::string& name,
                 std::vector<std::pair<std::string, std::string>> attributes) {
  for (const auto& [key, value] : attributes)
    root.writeFile("/sys/class/power_supply/" + name + "/" + key, value + "\n");
}

TEST(RealProbesTest, PowerStateMapsTheSuppliesOntoTheResultValues) {
  // Made before there is any temporary root: the probes have to work out their paths at each call,
  // or neither block below would be read.
  RealSystemProbes probes;
  {
    TempRoot root;
    ::testing::internal::CaptureStderr();
    // The root is empty, so there is no power supply folder. That counts as a machine without a
    // battery and is not reported, unlike a folder that cannot be listed.
    EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr()) << "no battery prints nothing";
  }
  {
    TempRoot root;
    writeSupply(root, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}});
    EXPECT_EQ(kPowerSourceBattery, probes.powerSourceState());
    // BAT0 is still there and still discharging; a mains supply that is online outweighs it.
    writeSupply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    EXPECT_EQ(kPowerSourceMains, probes.powerSourceState()) << "read afresh on every call";
  }
}

// Sets how the probes tell failures for one scope.
class ScopedReporting {
 public:
  // The initialiser reads the old form before the body changes it. Since the old form is kept,
  // these scopes can be nested.
  explicit ScopedReporting(ProbeFailureReporting reporting) : saved_(probeFailureReporting()) {
    setProbeFailureReporting(reporting);
  }
  ~ScopedReporting() { setProbeFailureReporting(saved_); }

 private:
  ProbeFailureReporting saved_;
};

// The status report's texts: on standard error, at every failure, nothing
// logged.
TEST(RealProbesTest, InTheStatusReportEveryFailureShowsItsTextOnStandardError) {
  ScopedReporting reporting(ProbeFailureReporting::kStatusReportTexts);
  CapturedLog log;
  {
    TempRoot root;
    // A plain file where the folder belongs makes the listing fail for any user, which taking away
    // permissions would not do for root.
    root.writeFile("/sys/class/power_supply", "");
    RealSystemProbes probes;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
    // Asked twice on purpose: this form repeats the text at each failure, where the log form would
    // stay silent the second time.
    EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
    EXPECT_EQ("IOMasterPort failure\nIOMasterPort failure\n",
              ::testing::internal::GetCapturedStderr());
  }
  {
    // Without a system bus, and with nothing to watch, the idle time is
    // unreadable, which the job gate treats as idle enough.
    TempRoot root;
    // The socket path lies under the temporary root and nothing listens there, so the probe fails
    // to connect and does not reach the host's own bus.
    ScopedBusAddress address("unix:path=" + root.at("/no-bus"));
    RealSystemProbes probes;
    std::string error;
    EXPECT_EQ(nullptr, probes.startWatchingInput(&error)) << "no /dev/input under the root";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kIdleTimeMillisecondsFailure, probes.idleTimeMilliseconds());
    EXPECT_EQ(kIdleTimeSecondsFailure, probes.idleTimeSeconds());
    EXPECT_EQ("IOMasterPort failure\nIOMasterPort failure\n",
              ::testing::internal::GetCapturedStderr());
  }
  {
    TempRoot root;
    // This bus runs but nobody on it answers for logind, so the connection succeeds and a later
    // step fails, which has its own text.
    testing::PrivateBus bus(root.path());
    ASSERT_TRUE(bus.running());
    ScopedBusAddress address(bus.address());
    RealSystemProbes probes;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kIdleTimeMillisecondsFailure, probes.idleTimeMilliseconds());
    EXPECT_EQ("IOServiceGetMatchingServices failure\n", ::testing::internal::GetCapturedStderr());
  }
  // The capture began before the first block, so this covers the failures of all three.
  EXPECT_TRUE(log.lines.empty());
}

// A count in the test root's file stands in for the real reading and goes through the same cut to
// 32 bits: 4294968796 is 2^32 + 1500 and gives 1500 ms, or 2 s. 4294967295 gives -1 without a
// message, so only the text on standard error tells it from a file that holds no count.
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
  ScopedReporting reporting(ProbeFailureReporting::kStatusReportTexts);
  TempRoot root;
  RealSystemProbes probes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    root.writeFile("/run/tolvern-test/idle-ms", c.content);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.milliseconds, probes.idleTimeMilliseconds());
    EXPECT_EQ(c.seconds, probes.idleTimeSeconds());
    // The milliseconds and the seconds query each read the file and each print the text, hence
    // twice.
    std::string expectedMessages = std::string(c.message) + c.message;
    EXPECT_EQ(expectedMessages, ::testing::internal::GetCapturedStderr());
  }
}

// Everywhere else (the daemon, -x, -X) a failure is logged once for each
// cause, in words that name where the probe reads, and never shown on
// standard error by the probe itself.
TEST(RealProbesTest, AFailureIsLoggedOnceForEachCauseUntilItChanges) {
  TempRoot root;
  ScopedBusAddress address("unix:path=" + root.at("/no-bus"));
  RealSystemProbes probes;
  CapturedLog log;
  auto unreadableFile = [&] { root.writeFile("/run/tolvern-test/idle-ms", "soon"); };
  // Without the file the probe turns to the bus, whose address leads nowhere, which makes a second
  // cause.
  auto noBus = [&] { unlink(root.at("/run/tolvern-test/idle-ms").c_str()); };
  auto readable = [&] { root.writeFile("/run/tolvern-test/idle-ms", "1500"); };
  struct Step {
    std::function<void()> set;
    int calls;
    int newLines;
  } steps[] = {
      {unreadableFile, 3, 1},  // one cause, many calls: one line
      {noBus, 2, 1},           // another cause
      {unreadableFile, 1, 1},  // the first again, after a change
      {readable, 2, 0},
      {unreadableFile, 2, 1},  // again after readings that succeeded
  };
  ::testing::internal::CaptureStderr();
  size_t expected = 0;
  for (const Step& step : steps) {
    step.set();
    for (int i = 0; i < step.calls; ++i) probes.idleTimeMilliseconds();
    // A running total: a line too many in one step also shows up in the steps after it.
    expected += step.newLines;
    EXPECT_EQ(log.lines.size(), expected);
  }
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  // Stops the test here if lines are lacking, since the checks below index up to 3.
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.lines[0], "Idle time unknown: " + root.at("/run/tolvern-test/idle-ms") +
                              " holds no count of milliseconds; jobs that wait for an idle user "
                              "are not held back");
  // Only the start is compared, because the detail in brackets is not fixed by this test.
  EXPECT_THAT(log.lines[1], StartsWith("Idle time unknown: the system bus cannot be reached ("));
  EXPECT_EQ(log.lines[2], log.lines[0]);
  EXPECT_EQ(log.lines[3], log.lines[0]);
  for (const testing::CapturedLine& line : log.entries) {
    EXPECT_EQ(line.event, LogEvent::kProbeFailed);
    EXPECT_EQ(line.priority, LogPriority::kWarning);
    // Ties the logged wording to isProbeFailureText: changing one without the other fails here.
    EXPECT_TRUE(isProbeFailureText(line.message)) << line.message;
  }
}

// A success between two failures makes the second one news again: one line for the first two
// calls, a second line after the mains supply was read.
TEST(RealProbesTest, AnUnreadablePowerSupplyFolderIsLoggedOnceUntilItIsReadAgain) {
  TempRoot root;
  RealSystemProbes probes;
  CapturedLog log;
  ::testing::internal::CaptureStderr();
  root.writeFile("/sys/class/power_supply", "");
  EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
  EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_THAT(log.lines[0],
              MatchesRegex("Power source unknown: " + root.at("/sys/class/power_supply") +
                           " cannot be listed \\(.+\\); jobs are not held back for battery power"));
  EXPECT_EQ(log.entries[0].event, LogEvent::kProbeFailed);
  // The plain file has to go before writeSupply can make a folder of the same name.
  unlink(root.at("/sys/class/power_supply").c_str());
  writeSupply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
  EXPECT_EQ(kPowerSourceMains, probes.powerSourceState());
  // Now it is a folder with files in it, which unlink could not remove.
  testing::removeTree(root.at("/sys/class/power_supply"));
  root.writeFile("/sys/class/power_supply", "");
  EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
  EXPECT_EQ(log.entries.size(), 2u);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// With nobody logged in logind lists no session: one line, in logind's
// words, at notice (a normal state, not a fault), however often the job
// gate asks.
TEST(RealProbesTest, NobodyLoggedInIsLoggedOnceInLogindsWords) {
  TempRoot root;
  testing::PrivateBus bus(root.path());
  ASSERT_TRUE(bus.running());
  testing::LogindMock logind(bus.address());
  ASSERT_TRUE(logind.running());
  ScopedBusAddress address(bus.address());
  RealSystemProbes probes;
  CapturedLog log;
  ::testing::internal::CaptureStderr();
  for (int pass = 0; pass < 5; ++pass)
    EXPECT_EQ(kIdleTimeSecondsFailure, probes.idleTimeSeconds());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "Idle time unknown: no logind session gives an idle hint (IdleSinceHint): nobody is "
            "logged in; jobs that wait for an idle user are not held back");
  EXPECT_EQ(log.entries[0].priority, LogPriority::kNotice);
  // The stored reason is the bare middle of the log line, without its opening words or the
  // consequence for jobs.
  EXPECT_EQ(probes.idleFailureReason(),
            "no logind session gives an idle hint (IdleSinceHint): nobody is logged in");
}

// Front-ends: nothing told; the reason is there for their own words.
TEST(RealProbesTest, QuietProbesTellNothingAndKeepTheReason) {
  ScopedReporting reporting(ProbeFailureReporting::kQuiet);
  TempRoot root;
  testing::PrivateBus bus(root.path());
  ASSERT_TRUE(bus.running());
  ScopedBusAddress address(bus.address());
  root.writeFile("/sys/class/power_supply", "");
  RealSystemProbes probes;
  CapturedLog log;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kIdleTimeMillisecondsFailure, probes.idleTimeMilliseconds());
  EXPECT_EQ(kPowerSourceUnknown, probes.powerSourceState());
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(probes.idleFailureReason(), "logind's list of sessions cannot be had");
  // The test root's file is taken ahead of the bus, so the same probes succeed from here on.
  root.writeFile("/run/tolvern-test/idle-ms", "10");
  EXPECT_EQ(10, probes.idleTimeMilliseconds());
  EXPECT_EQ(probes.idleFailureReason(), "");
}

// The short texts must match whole: an added "!" or a "Job: " in front makes them ordinary output.
// The long ones are known by how they begin, since their endings vary.
TEST(ProbesTest, FailureTextsOfBothFormsAreKnownAsSuch) {
  struct Case {
    const char* line;
    bool probe;
  } cases[] = {
      {"IOMasterPort failure", true},
      {"IOServiceMatching failure", true},
      {"IOServiceGetMatchingServices failure", true},
      {"Nothing in iterator", true},
      {"Property lookup failure", true},
      {"Idle time unknown: the system bus cannot be reached (x); ...", true},
      {"Power source unknown: /sys/class/power_supply cannot be listed (x); ...", true},
      {"Idle time in ms: -1", false},
      {"Not a battery system", false},
      {"Nothing in iterator!", false},
      {"Job: Nothing in iterator", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProbeFailureText(c.line), c.probe) << c.line;
}

}  // namespace
}  // namespace tolvern
