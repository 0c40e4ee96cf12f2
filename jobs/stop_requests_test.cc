#include "jobs/stop_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StopRequestsTest : public ::testing::Test {
 protected:
  std::string dir() const { return root_.at("/var/run/tolvern/stop"); }

  /// Runs the loop for `seconds`, or until `count` requests came.
  void serve(size_t count, double seconds = 2) {
    const double end = clockSeconds(TimerClock::Monotonic) + seconds;
    while (received_.size() < count && clockSeconds(TimerClock::Monotonic) < end)
      mainRunLoop().runFor(0.02);
  }

  StopRequestWatch::Handler recorder() {
    return [this](uint64_t runID, uid_t requester) { received_.emplace_back(runID, requester); };
  }

  testing::TempRoot root_;
  std::vector<std::pair<uint64_t, uid_t>> received_;
};

// Each request made reaches the watching runner at once, with who asked;
// what is no request of root's made in a folder of root's alone does not.
TEST_F(StopRequestsTest, ARequestReachesTheWatchAndNothingElseDoes) {
  StopRequestWatch watch;
  std::string error;
  ASSERT_TRUE(watch.start(mainRunLoop(), recorder(), &error, dir())) << error;
  struct stat st;
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(requestStop(0x1234, 1000, &error, dir())) << error;
  serve(1);
  EXPECT_THAT(received_, ElementsAre(std::make_pair(uint64_t{0x1234}, uid_t{1000})));

  // Not a request: a name that is no run id, a file others may write, one
  // that holds no user; nor one left aside unfinished.
  root_.writeFile("/var/run/tolvern/stop/.00000000000000aa.aside", "0\n");
  ASSERT_EQ(rename(root_.at("/var/run/tolvern/stop/.00000000000000aa.aside").c_str(),
                   (dir() + "/not-a-run").c_str()),
            0);
  for (const auto& [name, text, mode] :
       {std::tuple<std::string, std::string, mode_t>{"00000000000000bb", "0\n", 0606},
        {"00000000000000cc", "nobody\n", 0600}}) {
    root_.writeFile("/var/run/tolvern/stop/.aside", text, mode);
    chmod(root_.at("/var/run/tolvern/stop/.aside").c_str(), mode);
    ASSERT_EQ(rename(root_.at("/var/run/tolvern/stop/.aside").c_str(), (dir() + "/" + name).c_str()),
              0);
  }
  serve(2, 0.5);
  EXPECT_EQ(received_.size(), 1u);

  // Asked again (a second stop of the same run): passed on again.
  withdrawStopRequest(0x1234, dir());
  EXPECT_FALSE(root_.exists("/var/run/tolvern/stop/0000000000001234"));
  ASSERT_TRUE(requestStop(0x1234, 0, &error, dir())) << error;
  serve(2);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1], std::make_pair(uint64_t{0x1234}, uid_t{0}));
}

// A folder someone else could write to, or read, is neither watched nor
// written.
TEST_F(StopRequestsTest, AFolderOpenToOthersIsRefused) {
  for (mode_t mode : {0770, 0701, 0755}) {
    SCOPED_TRACE(mode);
    root_.makeDirs("/var/run/tolvern/stop");
    ASSERT_EQ(chmod(dir().c_str(), mode), 0);
    StopRequestWatch watch;
    std::string error;
    EXPECT_FALSE(watch.start(mainRunLoop(), recorder(), &error, dir()));
    EXPECT_THAT(error, HasSubstr("refusing it"));
    error.clear();
    EXPECT_FALSE(requestStop(1, 0, &error, dir()));
    EXPECT_THAT(error, HasSubstr("refusing it"));
    EXPECT_FALSE(root_.exists("/var/run/tolvern/stop/0000000000000001"));
    testing::removeTree(dir());
  }
  EXPECT_THAT(received_, IsEmpty());
}

}  // namespace
}  // namespace tolvern
