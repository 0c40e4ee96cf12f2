#include "platform/idle_source_logind.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PrivateBus;
using testing::TempRoot;

// Hints and clock are in microseconds, readings in nanoseconds. The 64-bit type matters for the
// products: 90 seconds are 90000000000 ns, more than 32 bits hold.
constexpr uint64_t kSecondUsec = 1000000u;
constexpr uint64_t kSecondNs = 1000000000u;

TEST(SessionHintsTest, TheMostRecentlyUsedSessionGivesTheIdleTime) {
  // A fixed clock lets the table compare exactly, with no tolerance for time passing during the
  // test.
  const uint64_t now = 1700000000 * kSecondUsec;
  struct Case {
    const char* what;
    std::vector<SessionIdleHint> sessions;
    bool ok;
    // Compared only when ok is true; the failing rows carry 0 as filler.
    uint64_t idleSeconds;
  } cases[] = {
      {"no sessions", {}, false, 0},
      {"tty session: its terminal's last use", {{"tty", false, now - 90 * kSecondUsec}}, true, 90},
      {"tty idle hint does not matter", {{"tty", true, now - 90 * kSecondUsec}}, true, 90},
      {"two tty sessions: the later use",
       {{"tty", false, now - 90 * kSecondUsec}, {"tty", false, now - 30 * kSecondUsec}}, true, 30},
      {"graphical and idle: since its hint", {{"wayland", true, now - 120 * kSecondUsec}}, true,
       120},
      {"graphical and not idle: in use now",
       {{"x11", false, now - 600 * kSecondUsec}, {"tty", false, now - 900 * kSecondUsec}}, true, 0},
      {"mir counts as graphical", {{"mir", false, now - 600 * kSecondUsec}}, true, 0},
      {"graphical idle without a time: in use", {{"x11", true, 0}}, true, 0},
      {"session without terminal tells nothing", {{"unspecified", false, 0}}, false, 0},
      {"session without terminal beside a tty",
       {{"unspecified", false, 0}, {"tty", false, now - 50 * kSecondUsec}}, true, 50},
      {"hint ahead of the clock counts as now", {{"tty", false, now + 70 * kSecondUsec}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdleReading r = idleFromSessionHints(c.sessions, now);
    // A failing row must also name its step, so it cannot pass by failing for another reason.
    EXPECT_EQ(c.ok, r.ok);
    if (c.ok)
      EXPECT_EQ(c.idleSeconds * kSecondNs, r.nanoseconds);
    else
      EXPECT_EQ(IdleReadStep::kNoSessionHint, r.failedStep);
  }
}

// Wall-clock time, because logind's IdleSinceHint is a CLOCK_REALTIME timestamp in microseconds.
uint64_t realtimeUsec() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kSecondUsec + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Lets a unique_ptr own the connection: queued messages are sent and the connection closed before
// the reference is dropped.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// A private system bus in a temporary root, with logind served by
// python3-dbusmock's template when asked for.
class LogindIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before the export, which replaces the variable; an unset one leaves savedAddress_
    // empty and is unset again in TearDown().
    const char* saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (saved) savedAddress_ = saved;
    bus_ = std::make_unique<PrivateBus>(root_.path());
    ASSERT_TRUE(bus_->running());
    bus_->exportAsSystemBus();
    sd_bus* raw = nullptr;
    // Must follow the export: sd_bus_open_system() takes its address from DBUS_SYSTEM_BUS_ADDRESS.
    ASSERT_GE(sd_bus_open_system(&raw), 0);
    client_.reset(raw);
  }

  void TearDown() override {
    // mock_ is -1 when no mock was started or fork() failed, and kill(-1, ...) would signal every
    // process the user may signal.
    if (mock_ > 0) {
      kill(mock_, SIGTERM);
      waitpid(mock_, nullptr, 0);
    }
    // The client closes while its bus is still running, so its last flush has a peer.
    client_.reset();
    bus_.reset();
    if (savedAddress_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void startLogind() {
    mock_ = fork();
    if (mock_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);  // its call log
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "--template", "logind",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (sd_bus_get_name_creds(client_.get(), "org.freedesktop.login1", 0, nullptr) >= 0)
        return;
      usleep(10000);
    }
    FAIL() << "dbusmock's logind did not appear on the bus";
  }

  // Returns the new session's object path, or "" after a failed call, since EXPECT_GE does not
  // stop the test. The final 1 is the signature's boolean, which sd-bus takes as an int.
  std::string addSession(const char* id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "AddSession", &error, &reply, "ssusb",
                               id, "seat0", 1000u, "tolverntest", 1);
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    const char* path = "";
    if (r >= 0) sd_bus_message_read(reply, "s", &path);
    // path points into the reply, so it is copied before the reply is released.
    std::string result = path;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
  }

  // value travels through varargs, so T has to match the D-Bus type in width: uint64_t for "t",
  // int for "b", const char* for "s".
  template <typename T>
  void setProperty(const std::string& path, const char* name, const char* type, T value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(client_.get(), "org.freedesktop.login1", path.c_str(),
                               "org.freedesktop.DBus.Properties", "Set", &error, nullptr, "ssv",
                               "org.freedesktop.login1.Session", name, type, value);
    EXPECT_GE(r, 0) << name << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }

  // A listed session whose Session interface lacks the idle properties.
  void addBrokenSession() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The 3 is the number of property entries that follow (User, Name, Seat), each a name, a
    // variant signature and its contents; the last 0 is an empty method list.
    int r = sd_bus_call_method(
        client_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.DBus.Mock", "AddObject", &error, nullptr, "ssa{sv}a(ssss)",
        "/org/freedesktop/login1/session/broken", "org.freedesktop.login1.Session", 3, "User",
        "(uo)", 1000u, "/org/freedesktop/login1/user/1000", "Name", "s", "tolverntest", "Seat",
        "(so)", "seat0", "/org/freedesktop/login1/seat/seat0", 0);
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }

  // The hint was computed before this reading, so the idle time cannot be below `seconds`; the 5
  // seconds above allow for a slow machine. For 90, anything from 90 to just under 95 seconds
  // passes.
  void expectIdleAbout(uint64_t seconds) {
    IdleReading r = readLogindIdle();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.nanoseconds, seconds * kSecondNs);
    EXPECT_LT(r.nanoseconds, (seconds + 5) * kSecondNs);
  }

  // Declared first so that it is destroyed last, after the bus that was given its path.
  TempRoot root_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<sd_bus, BusUnref> client_;
  pid_t mock_ = -1;
  std::optional<std::string> savedAddress_;
};

TEST_F(LogindIdleTest, WithoutLogindTheSessionListCannotBeHad) {
  IdleReading r = readLogindIdle();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IdleReadStep::kListSessions, r.failedStep);
}

// An empty list is still a list, so the failure moves from kListSessions to kNoSessionHint.
TEST_F(LogindIdleTest, WithoutSessionsThereIsNoHint) {
  startLogind();
  IdleReading r = readLogindIdle();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IdleReadStep::kNoSessionHint, r.failedStep) << r.error;
}

TEST_F(LogindIdleTest, TerminalSessionIsIdleSinceItsHint) {
  startLogind();
  std::string path = addSession("c1");
  IdleReading r = readLogindIdle();
  EXPECT_EQ(IdleReadStep::kNoSessionHint, r.failedStep) << "a hint of 0 tells nothing";
  setProperty(path, "IdleSinceHint", "t", realtimeUsec() - 90 * kSecondUsec);
  expectIdleAbout(90);
  // c1 stays listed with its older hint; a reading under 25 seconds shows that the later use wins.
  std::string later = addSession("c2");
  setProperty(later, "IdleSinceHint", "t", realtimeUsec() - 20 * kSecondUsec);
  expectIdleAbout(20);
}

TEST_F(LogindIdleTest, GraphicalSessionFollowsItsIdleHint) {
  startLogind();
  std::string path = addSession("2");
  setProperty(path, "Type", "s", "wayland");
  setProperty(path, "IdleSinceHint", "t", realtimeUsec() - 300 * kSecondUsec);
  setProperty(path, "IdleHint", "b", 1);
  expectIdleAbout(300);
  // Only the flag changes. The hint still lies 300 seconds back, so a reading near 0 has to come
  // from IdleHint.
  setProperty(path, "IdleHint", "b", 0);
  expectIdleAbout(0);
}

TEST_F(LogindIdleTest, UnreadableSessionIsAFailureOnlyWhenNoOtherSessionAnswers) {
  startLogind();
  addSession("c1");  // creates the seat and user the broken session names
  addBrokenSession();
  // c1 has no hint yet, so nothing answers and the broken session's error is reported instead of
  // kNoSessionHint.
  IdleReading r = readLogindIdle();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(IdleReadStep::kPropertyLookup, r.failedStep) << r.error;
  // The broken session is still listed, but c1 now answers and the reading succeeds.
  setProperty("/org/freedesktop/login1/session/c1", "IdleSinceHint", "t",
              realtimeUsec() - 40 * kSecondUsec);
  expectIdleAbout(40);
}

}  // namespace
}  // namespace tolvern
