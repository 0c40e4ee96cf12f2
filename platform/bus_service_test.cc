/*
 * Tests the service against a private bus daemon started for each test, with dbus-send processes
 * as callers. The service and its loop live in the test's own thread, so a caller gets its reply
 * only while the test turns the loop; send() and runUntil() do that. Between them the tests cover
 * both sides of the access rule, what the bus policy refuses and what the service does with a call
 * let through, and each skips itself without root.
 */
#include "platform/bus_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::PrivateBus;
using testing::RunOptions;
using testing::RunResult;
using testing::TempRoot;

constexpr char kName[] = "com.orvane.Tolvern.Daemon";
constexpr char kPath[] = "/com/orvane/Tolvern/Daemon";
constexpr char kInterface[] = "com.orvane.Tolvern.Daemon";

// A bus with a system bus's default policy (no method calls but to the bus
// itself) and the product's own policy file.
class BusServiceTest : public ::testing::Test {
 protected:
  // The policy file is copied into a directory of its own, so that the bus is given this one
  // policy and nothing else lying in packaging/.
  void SetUp() override {
    root_.makeDirs("/policy");
    std::filesystem::copy_file(std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
                               root_.at("/policy/com.orvane.Tolvern.conf"));
    root_.makeDirs("/bus");
    bus_ = std::make_unique<PrivateBus>(root_.at("/bus"), std::vector<std::string>{root_.at("/policy")},
                                        false);
    ASSERT_TRUE(bus_->running());
  }

  // dbus-send of `member`, as `uid` when given, while `loop` serves; with
  // `waitForReply` false the sender asks for no reply and leaves at once.
  RunResult send(RunLoop& loop, const std::string& member, bool waitForReply,
                 std::optional<uid_t> uid = {}, std::optional<gid_t> gid = {}) {
    RunOptions options;
    options.argv = {"/usr/bin/dbus-send", "--bus=" + bus_->address(), "--type=method_call",
                    std::string("--dest=") + kName};
    if (waitForReply) options.argv.push_back("--print-reply");
    options.argv.push_back(kPath);
    options.argv.push_back(std::string(kInterface) + "." + member);
    options.uid = uid;
    options.gid = gid;
    // std::launch::async is needed: a deferred run would never report ready, and the loop below
    // would not end.
    std::future<RunResult> result =
        std::async(std::launch::async, [options] { return testing::runProcess(options); });
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      loop.runOnce(0.02);
    return result.get();
  }

  // Runs `loop` until `done` holds, at most `seconds`.
  template <typename Done>
  bool runUntil(RunLoop& loop, Done done, double seconds = 5) {
    double deadline = clockSeconds(TimerClock::Monotonic) + seconds;
    while (!done() && clockSeconds(TimerClock::Monotonic) < deadline) loop.runOnce(0.05);
    // Asked once more, so a condition met in the last turn before the deadline still counts.
    return done();
  }

  TempRoot root_;
  // Declared after root_, so it is destroyed first, while the directory it was given still exists.
  std::unique_ptr<PrivateBus> bus_;
};

// Root's requests are obeyed every time, also from a sender that asks for no
// reply and is gone before the service looks at the call.
TEST_F(BusServiceTest, EveryCallOfRootRunsItsMethodOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  RunLoop loop;
  BusService service(loop, kName, kPath, kInterface, bus_->address());
  std::vector<std::optional<uid_t>> callers;
  service.addMethod("Reload", [&](std::optional<uid_t> caller) { callers.push_back(caller); });
  ASSERT_TRUE(service.start()) << service.lastError();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    // Even turns wait for a reply and odd ones do not: ten senders of each kind.
    RunResult sent = send(loop, "Reload", i % 2 == 0);
    ASSERT_EQ(sent.exitStatus(), 0) << sent.err;
  }
  // A sender that wants no reply can end before its call has been handled, so the last ones may
  // still be on their way.
  ASSERT_TRUE(runUntil(loop, [&] { return callers.size() >= kCalls; })) << callers.size();
  // Leaves time for a call run twice to show up as a 21st entry.
  loop.runFor(0.1);
  EXPECT_EQ(callers.size(), static_cast<size_t>(kCalls));
  for (const auto& caller : callers) {
    // The id may be absent for a sender that has already gone; where there is one, it must be
    // root's.
    if (caller) {
      EXPECT_EQ(*caller, 0u);
    }
  }
}

TEST_F(BusServiceTest, AnOrdinaryUsersCallIsRefusedByTheBusAndRunsNothing) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  RunLoop loop;
  BusService service(loop, kName, kPath, kInterface, bus_->address());
  int runs = 0;
  service.addMethod("Stop", [&](std::optional<uid_t>) { ++runs; });
  ASSERT_TRUE(service.start()) << service.lastError();
  RunResult sent = send(loop, "Stop", true, user->uid, user->gid);
  EXPECT_NE(sent.exitStatus(), 0);
  EXPECT_NE(sent.err.find("AccessDenied"), std::string::npos) << sent.err;
  // Without a reply there is no error to look at, so only the count of runs can show that nothing
  // got through.
  send(loop, "Stop", false, user->uid, user->gid);
  loop.runFor(0.3);
  EXPECT_EQ(runs, 0);
}

TEST_F(BusServiceTest, AnOrdinaryUserCannotTakeTheName) {
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  // A child as the test user tries to own the name the way the service does.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid() the process may no longer change it. Status 3
    // keeps a failure here apart from the 1 that the test expects when start() fails. _exit() also
    // skips the destructors of the fixture copied by fork(), whose bus and directory are the
    // parent's.
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(3);
    RunLoop loop;
    BusService service(loop, kName, kPath, kInterface, bus_->address());
    _exit(service.start() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(BusServiceTest, AnUnknownMethodIsAnErrorAndAMethodMayEndTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  RunLoop loop;
  // Held by pointer so that the method below can destroy the service from inside its own call.
  auto service = std::make_unique<BusService>(loop, kName, kPath, kInterface, bus_->address());
  bool stopped = false;
  service->addMethod("Stop", [&](std::optional<uid_t>) {
    stopped = true;
    // Destroys the service, its method table included, with answer() and onBusReadable() still on
    // the stack; answer() runs a copy of this function, so the captures stay valid until it
    // returns.
    service.reset();
  });
  ASSERT_TRUE(service->start()) << service->lastError();
  // Root's call passes the policy, so the error comes from the service itself, which goes on
  // serving: the Stop call after it still succeeds.
  RunResult unknown = send(loop, "Explode", true);
  EXPECT_NE(unknown.exitStatus(), 0);
  EXPECT_NE(unknown.err.find("UnknownMethod"), std::string::npos) << unknown.err;
  // Succeeds although the method ends the service, because the reply is flushed before the method
  // runs.
  ASSERT_EQ(send(loop, "Stop", true).exitStatus(), 0);
  EXPECT_TRUE(runUntil(loop, [&] { return stopped; }));
  EXPECT_FALSE(service);
}

}  // namespace
}  // namespace tolvern
