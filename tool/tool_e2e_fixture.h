// A temporary root in which tests run the real TolvernTool as root: the
// machine id, the run-time folders, and the power and idle readings the
// tool's real probes take under a test root (idle for long, on mains until
// a test says otherwise); the tool run with that root and a bus address.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "jobs/job_run_test_fixture.h"
#include "platform/token_store.h"
#include "testsupport/run_process.h"

namespace tolvern::testing {

class ToolE2EFixture : public JobRunFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    JobRunFixture::SetUp();
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
    root_.makeDirs("/run/tolvern-test");
    setIdleMilliseconds(1000000000);
    setOnBattery(false);
    busAddress_ = "unix:path=" + root_.at("/no-bus");
  }

  void setIdleMilliseconds(uint64_t ms) const {
    root_.writeFile("/run/tolvern-test/idle-ms", std::to_string(ms) + "\n");
  }
  void setOnBattery(bool battery) const {
    root_.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
    root_.writeFile("/sys/class/power_supply/AC/online", battery ? "0\n" : "1\n");
    root_.writeFile("/sys/class/power_supply/BAT0/type", "Battery\n");
    root_.writeFile("/sys/class/power_supply/BAT0/present", "1\n");
    root_.writeFile("/sys/class/power_supply/BAT0/status",
                    battery ? "Discharging\n" : "Charging\n");
  }

  std::vector<std::string> toolEnvironment() const {
    return {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root_.path(),
            "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_};
  }

  RunResult runTool(std::vector<std::string> args, std::string input = "") const {
    RunOptions o{.argv = {builtProgram("TolvernTool")}, .env = toolEnvironment(),
                 .stdinData = std::move(input), .timeoutSeconds = 120};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return runProcess(o);
  }

  // The 32-byte form of an administrator's authorization, which -x reads first.
  std::string authorizationForm() const {
    TokenStore store(TokenStore::defaultDirectory());
    std::string error;
    std::optional<AuthToken> token = store.mint(freshRecord(0, getpid()), &error);
    EXPECT_TRUE(token) << error;
    return token ? std::string(reinterpret_cast<const char*>(token->data()), token->size())
                 : std::string();
  }

  /// The bus the tool is given: none (a path nothing listens on) unless a
  /// test starts one.
  std::string busAddress_;
};

}  // namespace tolvern::testing
