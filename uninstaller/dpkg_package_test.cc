// dpkg as the uninstall asks it, through stand-ins for dpkg-query and dpkg
// in a temporary root: whether dpkg installed the product, its locks, the
// purge.
#include "uninstaller/dpkg_package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testsupport/dpkg_stand_in.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using testing::DpkgStandIn;
using testing::TempRoot;
using Answer = DpkgInstallation::Answer;

// Reads the same comm file as the code under test, so the two names agree even where the kernel
// has shortened a long one.
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class DpkgPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "dpkg's programs run only when root owns them";
  }

  // googletest makes a new fixture object for each test, so every test starts with a root of its
  // own.
  TempRoot root_;
};

// The package's state alone settles the unknown and "config-files" rows, the owner line the
// others. The "config-files" row has an owner line that would match, which shows that the state is
// judged first.
TEST_F(DpkgPackageTest, TellsWhetherDpkgInstalledTheProduct) {
  struct Case {
    const char* name;
    const char* status;  // "" : the package unknown
    const char* owners;  // -S's answer for the tool; "" : no package owns it
    Answer answer;
  } cases[] = {
      {"installed, owning the tool", "installed", "tolvern: /usr/sbin/TolvernTool", Answer::Dpkgs},
      {"owned with others, by architecture", "installed",
       "other, tolvern:amd64: /usr/sbin/TolvernTool", Answer::Dpkgs},
      {"half-removed, still owning the tool", "half-installed",
       "tolvern: /usr/sbin/TolvernTool", Answer::Dpkgs},
      {"unknown package", "", "", Answer::NotDpkgs},
      {"only its configuration left", "config-files", "tolvern: /usr/sbin/TolvernTool",
       Answer::NotDpkgs},
      {"tool of another package", "installed", "tolvern-other: /usr/sbin/TolvernTool",
       Answer::NotDpkgs},
      {"tool owned by no package", "installed", "", Answer::NotDpkgs},
      {"only a diversion", "installed",
       "diversion by tolvern from: /usr/sbin/TolvernTool\n"
       "diversion by tolvern to: /usr/sbin/TolvernTool.real",
       Answer::NotDpkgs},
  };
  DpkgStandIn dpkg(root_);
  for (const Case& c : cases) {
    dpkg.setStatus(c.status);
    dpkg.setOwners(c.owners);
    DpkgInstallation installation = findDpkgInstallation();
    // The row's name is printed with a failure, since all rows share this one check.
    EXPECT_EQ(installation.answer, c.answer) << c.name << ": " << installation.error;
  }
  // dpkg's own root, and the tool's fixed path, whatever the caller names.
  EXPECT_NE(dpkg.calls().find("dpkg-query --root=" + root_.path() +
                              " -W -f ${db:Status-Status}\n tolvern\n"),
            std::string::npos)
      << dpkg.calls();
  // The tool's path is asked for without the test root in front, because dpkg records paths
  // relative to the root given with --root.
  EXPECT_NE(dpkg.calls().find("dpkg-query --root=" + root_.path() + " -S /usr/sbin/TolvernTool\n"),
            std::string::npos)
      << dpkg.calls();
}

TEST_F(DpkgPackageTest, WithoutDpkgTheProductIsNotDpkgs) {
  DpkgInstallation installation = findDpkgInstallation();
  EXPECT_EQ(installation.answer, Answer::NotDpkgs) << installation.error;
}

TEST_F(DpkgPackageTest, ADpkgThatCannotBeAskedOrTrustedLeavesItUnknown) {
  DpkgStandIn dpkg(root_);
  dpkg.installPackage({});
  // The message comes back as the last line of the query's output, which is how it gets into
  // installation.error.
  dpkg.failQueries("dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7");
  DpkgInstallation installation = findDpkgInstallation();
  EXPECT_EQ(installation.answer, Answer::Unknown);
  EXPECT_NE(installation.error.find("parsing file"), std::string::npos) << installation.error;

  // A dpkg-query others may change is not run as root at all.
  dpkg.failQueries("");
  // Write permission for others is enough for a refusal before anything is spawned, although root
  // still owns the file.
  chmod(root_.at("/usr/bin/dpkg-query").c_str(), 0777);
  installation = findDpkgInstallation();
  EXPECT_EQ(installation.answer, Answer::Unknown);
  EXPECT_NE(installation.error.find("only root can change"), std::string::npos)
      << installation.error;
  chmod(root_.at("/usr/bin/dpkg-query").c_str(), 0755);
  // The file's own mode is back to 0755 by now, so the folder's mode is the one reason left for
  // refusing the next query.
  chmod(root_.at("/usr/bin").c_str(), 0777);
  EXPECT_EQ(findDpkgInstallation().answer, Answer::Unknown);
  chmod(root_.at("/usr/bin").c_str(), 0755);
  // Only the first, failing query ran.
  EXPECT_EQ(dpkg.calls(),
            "dpkg-query --root=" + root_.path() + " -W -f ${db:Status-Status}\n tolvern\n");
}

TEST_F(DpkgPackageTest, TheLockIsRefusedWhileAnotherPackageManagerHoldsEither) {
  DpkgStandIn dpkg(root_);
  // The two files take different ways through acquire: on lock-frontend F_SETLK itself fails,
  // while on lock the probe finds the holder after the frontend lock has already been taken.
  for (const char* held : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
    // The holder has to be another process, as record locks of one process never conflict with
    // each other. It goes at the end of each round, which leaves both files free for the last
    // acquire.
    testing::HeldLock holder(root_, held);
    ASSERT_GT(holder.pid(), 0);
    std::string who, error;
    EXPECT_FALSE(DpkgFrontendLock::acquire(&who, &error)) << held;
    EXPECT_EQ(who, processName(holder.pid()) + ", process " + std::to_string(holder.pid()))
        << held << ": " << error;
  }
  std::string who, error;
  EXPECT_TRUE(DpkgFrontendLock::acquire(&who, &error)) << who << error;
}

TEST_F(DpkgPackageTest, PurgesUnderTheLockWithAnEnvironmentOfItsOwn) {
  DpkgStandIn dpkg(root_);
  root_.writeFile("/usr/sbin/TolvernTool", "tool");
  dpkg.installPackage({"/usr/sbin/TolvernTool"});
  setenv("TOLVERN_KEEP_DATA", "1", 1);  // a caller's: never reaches dpkg
  // A second variable of the caller's; the "env:" line expected below lists the names that reached
  // dpkg, and HOME is not among them.
  setenv("HOME", "/root", 1);
  // The caller's TOLVERN_KEEP_DATA stays set in both rounds, so its absence from the second record
  // shows that the keepData argument alone decides.
  for (bool keepData : {true, false}) {
    std::string who, error;
    // Taken anew in each round; the lock of the round before was released at the end of its block.
    std::optional<DpkgFrontendLock> lock = DpkgFrontendLock::acquire(&who, &error);
    ASSERT_TRUE(lock) << who << error;
    std::vector<std::string> lines;
    DpkgPurge purge =
        purgeDpkgPackage(*lock, keepData, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(purge.succeeded) << purge.error;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "(Reading database ... 4242 files and directories currently installed.)",
                         "Removing tolvern (2.1.1) ...",
                         "Purging configuration files for tolvern (2.1.1) ..."}));
    std::string calls = dpkg.calls();
    std::string expected = "dpkg --root=" + root_.path() + " --purge tolvern\n" +
                           "DPKG_FRONTEND_LOCKED=1\n" +
                           (keepData ? "TOLVERN_KEEP_DATA=1\n" : "") +
                           "TOLVERN_ROOT=" + root_.path() + "\n" +
                           "env: DPKG_FRONTEND_LOCKED PATH " +
                           (keepData ? "TOLVERN_KEEP_DATA " : "") + "TOLVERN_ROOT \n" +
                           "frontend lock: held\n";
    EXPECT_NE(calls.find(expected), std::string::npos) << calls;
    EXPECT_EQ(dpkg.status(), "");
    EXPECT_FALSE(root_.exists("/usr/sbin/TolvernTool"));
    // "?" is no state of dpkg's, so a query without an answer fails the comparison and prints its
    // error.
    std::string status = dpkgPackageStatus(&error).value_or("?");
    EXPECT_EQ(status, "not-installed") << error;
    // Emptying the record and setting the state back lets the second round be judged by its own
    // calls.
    root_.writeFile("/var/lib/dpkg-stand-in/calls", "");
    dpkg.setStatus("installed");
  }
  // The environment belongs to the process, not to the fixture, and would otherwise carry over
  // into later tests.
  unsetenv("TOLVERN_KEEP_DATA");
}

TEST_F(DpkgPackageTest, AFailedPurgeSaysWhatDpkgSaid) {
  DpkgStandIn dpkg(root_);
  dpkg.installPackage({});
  // The indented second line is joined to the first and ends the continuation, so the indented "
  // tolvern" at the bottom stays out of the message.
  dpkg.failPurge(
      "dpkg: error processing package tolvern (--purge):\n"
      " installed tolvern package pre-removal script subprocess returned error exit status 1\n"
      "Errors were encountered while processing:\n"
      " tolvern\n",
      "installed");
  std::string who, error;
  std::optional<DpkgFrontendLock> lock = DpkgFrontendLock::acquire(&who, &error);
  ASSERT_TRUE(lock);
  // An empty onLine is allowed: the lines are still searched for errors, just not handed on.
  DpkgPurge purge = purgeDpkgPackage(*lock, false, {});
  EXPECT_FALSE(purge.succeeded);
  EXPECT_EQ(purge.error,
            "dpkg: error processing package tolvern (--purge): installed tolvern package "
            "pre-removal script subprocess returned error exit status 1");

  // The package's own reason goes before dpkg's.
  dpkg.failPurge(
      "Removing tolvern (2.1.1) ...\n"
      "tolvern: the service could not be switched off, and anacron is still parked\n"
      "dpkg: error processing package tolvern (--purge):\n"
      " installed tolvern package pre-removal script subprocess returned error exit status 1\n",
      "installed");
  // The purge only borrows the lock, so the one acquired above serves all three runs.
  purge = purgeDpkgPackage(*lock, false, {});
  EXPECT_FALSE(purge.succeeded);
  // The script's line came before dpkg's error in the output and still wins, so the choice goes by
  // source and not by which came last.
  EXPECT_EQ(purge.error,
            "tolvern: the service could not be switched off, and anacron is still parked");

  // With no output there is neither a script's nor a dpkg error to quote, which leaves the exit
  // status, here 2, as the message.
  dpkg.failPurge("", "half-installed", 2);
  purge = purgeDpkgPackage(*lock, false, {});
  EXPECT_FALSE(purge.succeeded);
  EXPECT_EQ(purge.error, "dpkg ended with exit status 2");
  EXPECT_EQ(dpkgPackageStatus(&error).value_or("?"), "half-installed");
}

}  // namespace
}  // namespace tolvern
