// Writers that edit the same store at once, through the real TolvernTool
// and tolvernctl (frontend/edit_load.h): two front-ends of the library
// renaming their jobs, tolvernctl renaming its own, -x runs of those jobs
// recording their dates, and the daemon running every job once and taking
// each stored list in place. No writer may put back what another wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include "frontend/edit_load.h"
#include "testsupport/run_process.h"

namespace tolvern::frontend {
namespace {

TEST(ConcurrentEdits, EveryEditAndEveryRunDateSurvivesTheOtherWriters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::EditLoad load;
  if (!load.ready()) GTEST_SKIP() << "no dbus-daemon";
  testing::EditLoadOptions options;
  options.jobs = 60;
  options.frontEnds = 2;
  options.ctlLoops = 1;
  options.runLoops = 3;
  options.seconds = 6;
  ::tolvern::testing::RunOptions pidNamespace;
  pidNamespace.argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"};
  options.daemon = ::tolvern::testing::runProcess(pidNamespace).exitStatus() == 0;
  testing::EditLoadResult r = load.run(options);
  for (const std::string& why : r.failureTexts) ADD_FAILURE() << why;
  EXPECT_EQ(r.failures, 0);
  EXPECT_GT(r.frontEnds.writes, 4);
  EXPECT_GT(r.ctl.writes, 2);
  EXPECT_GT(r.runs.writes, 4);
  EXPECT_EQ(r.frontEnds.lost, 0) << "of " << r.frontEnds.writes << " front-end renames";
  EXPECT_EQ(r.ctl.lost, 0) << "of " << r.ctl.writes << " tolvernctl renames";
  EXPECT_EQ(r.runs.lost, 0) << "of " << r.runs.writes << " run dates";
  if (options.daemon) {
    EXPECT_GT(r.daemon.writes, 10);
    EXPECT_EQ(r.daemon.lost, 0) << "of " << r.daemon.writes << " of the daemon's run dates";
  }
}

}  // namespace
}  // namespace tolvern::frontend
