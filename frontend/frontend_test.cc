// The front-end library's store through the real TolvernTool, as root in a
// temporary root on a private bus: other front-ends hear of a stored
// configuration, and of nothing when the store failed.
#include "frontend/frontend.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>

#include "admin/pane_contract.h"
#include "admin/pane_name.h"
#include "jobs/job_controller.h"
#include "platform/distributed_notification_center.h"
#include "platform/preferences.h"
#include "platform/run_loop.h"
#include "platform/token_store.h"
#include "testsupport/immutable_directory.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::frontend {
namespace {

// Runs the same store twice, once with the real tool and once with a program that only fails, and
// counts the notifications a second party on the bus receives: one for the first, none for the
// second.
TEST(FrontendStore, OtherFrontEndsHearOfAStoreThatWorked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::tolvern::testing::TempRoot root;
  ::tolvern::testing::PrivateBus bus(root.path());
  if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
  bus.exportAsSystemBus();
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/run");
  Preferences prefs(Preferences::domainFilePath());
  // An empty list is stored beforehand, so the tool works on a store that already has the key.
  prefs.setValue(kScheduledJobsKey, Value(Array{}));
  ASSERT_TRUE(prefs.synchronize());

  RunLoop& loop = currentRunLoop();
  DistributedNotificationCenter listener(loop, bus.address());
  int heard = 0;
  ASSERT_TRUE(listener.addObserver(
      &heard, [&](const DistributedNotification&) { ++heard; }, pane::kPrefsUpdated));

  struct Row {
    const char* what;
    std::string tool;
    bool stored;
  } rows[] = {
      {"the tool stores", ::tolvern::testing::builtProgram("TolvernTool"), true},
      {"the tool fails", "/bin/false", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The listener is shared by both rows, so the count starts again for each.
    heard = 0;
    FrontendOptions options;
    options.toolPath = row.tool;
    options.linkName = "Tolvern-store-test";
    Frontend frontend(options);
    // Set by hand in place of loadJobs(). Without a list storeConfiguration() would refuse before
    // starting the tool, and the failing row would prove nothing about the tool.
    frontend.configuration().jobs = Array{};
    std::string error;
    EXPECT_EQ(frontend.storeConfiguration(&error), row.stored) << error;
    // Waits at most 40 times 0.05 seconds, two seconds in all, and stops at the first
    // notification. The failing row waits the whole time, which gives a wrong notification the
    // chance to arrive.
    for (int i = 0; i < 40 && heard == 0; ++i) loop.runFor(0.05);
    EXPECT_EQ(heard, row.stored ? 1 : 0);
  }
  // The private bus ends with this test, so its address must not stay in the environment for later
  // ones.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// On a full disk the authorization cannot be recorded: the front-end says
// that, not a status number.
TEST(FrontendStore, AnAuthorizationStoreThatCannotBeWrittenIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::tolvern::testing::TempRoot root;
  // makeDirs() takes a path inside the temporary root, so the root's own prefix is cut off. The
  // directory has to exist before it can be made immutable.
  root.makeDirs(TokenStore::defaultDirectory().substr(root.path().size()), 0700);
  ::tolvern::testing::ImmutableDirectory frozen(TokenStore::defaultDirectory());
  if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
  FrontendOptions options;
  // This program would succeed if it were started, so the failure has to come from before the run.
  // No bus is needed either: run() obtains the authorization before it serves the link.
  options.toolPath = "/bin/true";
  options.linkName = "Tolvern-full-disk";
  Frontend frontend(options);
  frontend.configuration().jobs = Array{};
  std::string error;
  EXPECT_FALSE(frontend.storeConfiguration(&error));
  EXPECT_NE(error.find("the authorization store " + TokenStore::defaultDirectory() +
                       " cannot be written"),
            std::string::npos)
      << error;
}

// Another user may own the bus name of "Tolvern<pid>" for every pid in
// advance; a front-end with no link name of its own still serves the tool.
TEST(FrontendStore, ANameTakenInAdvanceDoesNotStopTheFrontEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::tolvern::testing::TempRoot root;
  ::tolvern::testing::PrivateBus bus(root.path());
  if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
  bus.exportAsSystemBus();
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/run");
  Preferences prefs(Preferences::domainFilePath());
  // One job is stored, so that a list really loaded differs from an empty one.
  prefs.setValue(kScheduledJobsKey, Value(Array{Dictionary{{"name", "Kept"}}}));
  ASSERT_TRUE(prefs.synchronize());

  sd_bus* squatter = nullptr;
  ASSERT_GE(sd_bus_new(&squatter), 0);
  // Takes ownership at once, so the connection is closed however the test ends, also when an
  // assertion below returns early.
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> hold(squatter,
                                                                    &sd_bus_flush_close_unref);
  ASSERT_GE(sd_bus_set_address(squatter, bus.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(squatter, 1), 0);
  ASSERT_GE(sd_bus_start(squatter), 0);
  std::string own = "Tolvern" + std::to_string(getpid());
  // Requested without flags, the name is not open to replacement and stays with this connection
  // while the front-end runs.
  ASSERT_GE(sd_bus_request_name(squatter, paneBusName(own).c_str(), 0), 0);

  FrontendOptions options;
  options.toolPath = ::tolvern::testing::builtProgram("TolvernTool");
  // No linkName is set, so the front-end serves under a fresh name, the case this test is about.
  Frontend frontend(options);
  std::string error;
  ASSERT_TRUE(frontend.loadJobs(&error)) << error;
  ASSERT_TRUE(frontend.configuration().jobs);
  ASSERT_FALSE(frontend.configuration().jobs->empty());
  // Put into the list directly, past addJob() and its checks; the store is what matters here.
  frontend.configuration().jobs->push_back(Dictionary{{"name", "Added"}});
  EXPECT_TRUE(frontend.storeConfiguration(&error)) << error;
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tolvern::frontend
