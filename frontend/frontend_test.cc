// The front-end library's store through the real TolvernTool, as root in a
// temporary root on a private bus: other front-ends hear of a stored
// configuration, and of nothing when the store failed.
#include "frontend/frontend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "admin/pane_contract.h"
#include "jobs/job_controller.h"
#include "platform/distributed_notification_center.h"
#include "platform/preferences.h"
#include "platform/run_loop.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::frontend {
namespace {

// Stores a configuration twice, once with the real tool and once with a program that always fails,
// and counts what a separate listener on the same bus receives.
TEST(FrontendStore, OtherFrontEndsHearOfAStoreThatWorked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ::tolvern::testing::TempRoot root;
  ::tolvern::testing::PrivateBus bus(root.path());
  if (!bus.running()) GTEST_SKIP() << "no dbus-daemon";
  // The front-end below is given no bus address, so without this it would use the machine's real
  // system bus.
  bus.exportAsSystemBus();
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/run");
  Preferences prefs(Preferences::domainFilePath());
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
    // Both rows share one listener, so the count starts over for each.
    heard = 0;
    FrontendOptions options;
    options.toolPath = row.tool;
    options.linkName = "Tolvern-store-test";
    Frontend frontend(options);
    // An empty list is enough to pass the check that refuses to store when no list is present.
    frontend.configuration().jobs = Array{};
    std::string error;
    EXPECT_EQ(frontend.storeConfiguration(&error), row.stored) << error;
    // Leaves at the first notification, otherwise after 40 turns of 0.05 seconds; the failing row
    // therefore listens for the full 2 seconds before its count of 0 is believed.
    for (int i = 0; i < 40 && heard == 0; ++i) loop.runFor(0.05);
    EXPECT_EQ(heard, row.stored ? 1 : 0);
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tolvern::frontend
