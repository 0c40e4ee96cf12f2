#include "platform/sd_bus_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testsupport/run_process.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A name in the table that the library does not export (a macro's name, a
// typo) would leave every process without a bus.
TEST(SdBusLoaderTest, TheSystemLibraryHasEveryFunctionTheToolCalls) {
  std::string error;
  std::optional<SdBus> table = loadSdBus("libsystemd.so.0", &error);
  ASSERT_TRUE(table) << error;
  EXPECT_NE(sdBus(), nullptr);
  EXPECT_EQ(sdBus(), sdBus()) << "loaded once per process";
}

TEST(SdBusLoaderTest, ALibraryThatCannotBeLoadedGivesNoTable) {
  std::string error;
  EXPECT_FALSE(loadSdBus("libtolvern-no-such-library.so.0", &error));
  EXPECT_THAT(error, HasSubstr("libtolvern-no-such-library.so.0"));

  // A library without sd-bus: loads, but lacks the functions.
  EXPECT_FALSE(loadSdBus("libm.so.6", &error));
  EXPECT_THAT(error, HasSubstr("sd_bus_open_system"));
}

// Every "-j" exec of the tool would pay for loading libsystemd again.
TEST(SdBusLoaderTest, TheToolDoesNotLinkLibsystemd) {
  testing::RunResult result = testing::runProcess(
      {.argv = {"/usr/bin/readelf", "--dynamic", testing::builtProgram("TolvernTool")}});
  ASSERT_EQ(result.exitStatus(), 0) << result.err;
  ASSERT_THAT(result.out, HasSubstr("(NEEDED)"));
  EXPECT_THAT(result.out, Not(HasSubstr("libsystemd")));
}

}  // namespace
}  // namespace tolvern
