/*
 * Runs runLaunchctl in the test process against a temporary root, where a shell script takes the
 * place of systemctl. The script logs its calls and keeps unit state as files, so a test prepares
 * descriptions and units, runs a verb, then compares the logged calls, the unit state and the
 * files left behind. The fixture's helpers wrap these steps. One test puts the real systemctl
 * behind the same path, and the last compares the generated unit with the packaged one.
 */
#include "daemon/launchctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/plist_xml.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TempRoot;

// A systemctl for the test root: it logs each call and keeps the units'
// state as files (units/enabled/NAME, units/active/NAME; the unit is the
// last argument); a call listed in systemctl-fails fails.
constexpr char kRecordingSystemctl[] = R"(#!/bin/sh
echo "$*" >> "$TOLVERN_ROOT/systemctl.log"
s="$TOLVERN_ROOT/units"
mkdir -p "$s/enabled" "$s/active"
for unit; do :; done
case "$1" in
  is-enabled) test -e "$s/enabled/$unit"; exit ;;
  is-active) test -e "$s/active/$unit"; exit ;;
esac
grep -qxF "$*" "$TOLVERN_ROOT/systemctl-fails" 2>/dev/null && exit 1
case "$1" in
  enable) touch "$s/enabled/$unit" ;;
  disable) rm -f "$s/enabled/$unit" ;;
  start) touch "$s/active/$unit" ;;
  stop) rm -f "$s/active/$unit" ;;
esac
exit 0
)";

// Paths such as "/etc/cron.d/anacron" are given to root_ as the program knows them; root_.at()
// turns them into real paths inside the temporary root. Descriptions must be passed to
// runLaunchctl as real paths, because it opens them as given.
class LaunchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/bin/systemctl", kRecordingSystemctl, 0755);
    root_.makeDirs("/Library/LaunchDaemons");
    root_.makeDirs("/System/Library/LaunchDaemons");
  }

  // Removing the last folder is enough, since that is the one systemdIsRunning looks at. The
  // result of rmdir is ignored, as the folder may never have been made.
  void setBooted(bool booted) {
    if (booted)
      root_.makeDirs("/run/systemd/system");
    else
      rmdir(root_.at("/run/systemd/system").c_str());
  }

  std::string writeDescription(const std::string& fixed, const Dictionary& description,
                               mode_t mode = 0644) {
    root_.writeFile(fixed, writeXmlPropertyList(Value(description)), mode);
    // Sets the mode exactly, whatever the umask did at creation: under umask 022 a file asked for
    // as 0664 would come out as 0644, and the case of a group-writable description would test
    // nothing.
    chmod(root_.at(fixed).c_str(), mode);
    return root_.at(fixed);
  }

  Dictionary readDescription(const std::string& fixed) {
    Value value;
    EXPECT_TRUE(parseXmlPropertyList(root_.readFile(fixed), &value, nullptr));
    return value.isDictionary() ? value.dictionary() : Dictionary{};
  }

  // Returns the calls made since the last time it was asked, because it deletes the log after
  // reading it. A step whose calls don't matter must still be followed by a call to this, or they
  // show up in the next comparison.
  std::vector<std::string> systemctlCalls() {
    std::vector<std::string> calls;
    std::istringstream in(root_.readFile("/systemctl.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    unlink(root_.at("/systemctl.log").c_str());
    return calls;
  }

  // Sets the state behind the script's back, so nothing is logged. It only adds files: false does
  // not clear a state set earlier, and a test that reuses a unit must remove "/units" first.
  void setUnit(const std::string& unit, bool enabled, bool active) {
    root_.makeDirs("/units/enabled");
    root_.makeDirs("/units/active");
    if (enabled) root_.writeFile("/units/enabled/" + unit, "");
    if (active) root_.writeFile("/units/active/" + unit, "");
  }
  bool unitEnabled(const std::string& unit) { return root_.exists("/units/enabled/" + unit); }
  bool unitActive(const std::string& unit) { return root_.exists("/units/active/" + unit); }

  // Disabled starts as true, so a plain load is refused and "load -w" has something to change. The
  // label yields tolvernd.service.
  static Dictionary service(Array arguments) {
    return Dictionary{{"Label", "com.orvane.tolvernd"},
                      {"ProgramArguments", Value(std::move(arguments))},
                      {"ServiceDescription", "Tolvern maintenance daemon"},
                      {"Disabled", true}};
  }

  // The three periods differ only in their label and name the same parts, which makes them holders
  // of one shared parking.
  static Dictionary periodic(const std::string& period) {
    return Dictionary{
        {"Label", "com.apple.periodic-" + period},
        {"Disabled", false},
        {"StandsFor", Dictionary{{"Units", Array{"anacron.timer", "anacron.service"}},
                                 {"CronFile", "/etc/cron.d/anacron"}}}};
  }

  TempRoot root_;
};

TEST_F(LaunchctlTest, LoadWritesTheUnitEnablesAndStartsItUnloadStopsAndDisablesIt) {
  setBooted(true);
  // The arguments hold the characters that need care in ExecStart: a space, a percent sign, a
  // dollar sign, a double quote and a backslash. The expected line further down shows each one
  // quoted or escaped.
  std::string path = writeDescription("/Library/LaunchDaemons/d.plist",
                                      service({"/opt/Tolvern Tool", "50% $HOME", "a\"b\\c"}));
  ASSERT_EQ(runLaunchctl({"load", "-w", path}), 0);
  EXPECT_THAT(systemctlCalls(),
              ElementsAre("daemon-reload", "enable tolvernd.service", "start tolvernd.service"));
  EXPECT_EQ(readDescription("/Library/LaunchDaemons/d.plist").find("Disabled")->boolean(), false);
  std::string unit = root_.readFile("/etc/systemd/system/tolvernd.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/Tolvern Tool\" \"50%% $$HOME\" \"a\\\"b\\\\c\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("\nDescription=Tolvern maintenance daemon\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));

  ASSERT_EQ(runLaunchctl({"unload", "-w", path}), 0);
  EXPECT_THAT(systemctlCalls(), ElementsAre("stop tolvernd.service", "disable tolvernd.service"));
  EXPECT_EQ(readDescription("/Library/LaunchDaemons/d.plist").find("Disabled")->boolean(), true);
  EXPECT_TRUE(root_.exists("/etc/systemd/system/tolvernd.service"));
}

// Enable and disable work on links alone and are still called, while daemon-reload, start and stop
// need a running systemd and must be absent from the log.
TEST_F(LaunchctlTest, WithoutSystemdRunningOnlyTheUnitFilesChange) {
  setBooted(false);
  std::string path = writeDescription("/Library/LaunchDaemons/d.plist", service({"/usr/sbin/T"}));
  EXPECT_EQ(runLaunchctl({"load", "-w", path}), 0);
  EXPECT_THAT(systemctlCalls(), ElementsAre("enable tolvernd.service"));
  EXPECT_EQ(runLaunchctl({"unload", "-w", path}), 0);
  EXPECT_THAT(systemctlCalls(), ElementsAre("disable tolvernd.service"));
}

TEST_F(LaunchctlTest, AFailingSystemctlFailsTheLoadButTheOtherStepsAreStillTaken) {
  setBooted(true);
  // The script compares a whole line with its joined arguments, so only this exact enable fails.
  // It logs before it fails, which is why the failed call is still in the list below.
  root_.writeFile("/systemctl-fails", "enable tolvernd.service\n");
  std::string path = writeDescription("/Library/LaunchDaemons/d.plist", service({"/usr/sbin/T"}));
  EXPECT_EQ(runLaunchctl({"load", "-w", path}), 1);
  EXPECT_THAT(systemctlCalls(),
              ElementsAre("daemon-reload", "enable tolvernd.service", "start tolvernd.service"));
}

TEST_F(LaunchctlTest, RefusedDescriptionsChangeNothing) {
  setBooted(true);
  struct Case {
    const char* what;
    // A function, not a finished file, because the cases share the path d.plist and each must be
    // set up only when its turn comes.
    std::function<std::string()> make;
  } cases[] = {
      {"writable by group",
       [&] { return writeDescription("/Library/LaunchDaemons/d.plist", service({"/bin/x"}), 0664); }},
      {"owned by another user",
       [&] {
         std::string p = writeDescription("/Library/LaunchDaemons/d.plist", service({"/bin/x"}));
         // Giving a file away needs root, and so do the owner and mode checks in readDescription,
         // which other users skip. This case and the group-writable one therefore count on the
         // tests running as root.
         EXPECT_EQ(chown(p.c_str(), 4321, 0), 0);
         return p;
       }},
      {"a symbolic link",
       [&] {
         // The target is a description that would be accepted by itself, so the link alone is the
         // reason for the refusal.
         std::string p = writeDescription("/Library/LaunchDaemons/real.plist", service({"/bin/x"}));
         std::string link = root_.at("/Library/LaunchDaemons/d.plist");
         EXPECT_EQ(symlink(p.c_str(), link.c_str()), 0);
         return link;
       }},
      {"not a property list",
       [&] {
         root_.writeFile("/Library/LaunchDaemons/d.plist", "<plist><dict><key>");
         return root_.at("/Library/LaunchDaemons/d.plist");
       }},
      {"a relative program",
       [&] { return writeDescription("/Library/LaunchDaemons/d.plist", service({"bin/x"})); }},
      {"a newline in an argument",
       [&] {
         // Written out unescaped, the newline would put b=c on a line of its own in the unit file.
         return writeDescription("/Library/LaunchDaemons/d.plist", service({"/bin/x", "a\nb=c"}));
       }},
      {"no arguments",
       [&] { return writeDescription("/Library/LaunchDaemons/d.plist", service({})); }},
      {"a label that names no unit",
       [&] {
         Dictionary d = service({"/bin/x"});
         // Nothing follows the last dot, so no unit name is left.
         d.set("Label", "com.orvane.");
         return writeDescription("/Library/LaunchDaemons/d.plist", d);
       }},
      {"no label",
       [&] {
         Dictionary d = service({"/bin/x"});
         d.erase("Label");
         return writeDescription("/Library/LaunchDaemons/d.plist", d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make();
    // Compared after the run to show that Disabled was not rewritten: even with -w, the checks
    // come before the first write.
    std::string before = root_.readFile("/Library/LaunchDaemons/d.plist");
    EXPECT_EQ(runLaunchctl({"load", "-w", path}), 1);
    EXPECT_THAT(systemctlCalls(), IsEmpty());
    EXPECT_FALSE(root_.exists("/etc/systemd/system/tolvernd.service"));
    EXPECT_EQ(root_.readFile("/Library/LaunchDaemons/d.plist"), before);
    // Clears the folder between cases. A d.plist left from one case would make symlink() fail in
    // the next, and a link left behind would still stand at the path the following case writes.
    testing::removeTree(root_.at("/Library/LaunchDaemons"));
    root_.makeDirs("/Library/LaunchDaemons");
  }
}

TEST_F(LaunchctlTest, UsageErrorsAndALoadOfADisabledJobWithoutW) {
  EXPECT_EQ(runLaunchctl({}), 2);
  EXPECT_EQ(runLaunchctl({"start", "x"}), 2);
  EXPECT_EQ(runLaunchctl({"load"}), 2);
  // An unknown option is refused as usage, status 2, although a path follows it.
  EXPECT_EQ(runLaunchctl({"load", "-F", "x"}), 2);
  std::string path = writeDescription("/Library/LaunchDaemons/d.plist", service({"/bin/x"}));
  // Status 1 and not 2: the command line is fine, but the description has Disabled set to true and
  // there is no -w to override it.
  EXPECT_EQ(runLaunchctl({"load", path}), 1);
  EXPECT_THAT(systemctlCalls(), IsEmpty());
}

TEST_F(LaunchctlTest, PeriodicJobsParkAnacronWhileAnyIsUnloadedAndRestoreItExactly) {
  struct Case {
    const char* what;
    bool timerEnabled, timerActive, serviceEnabled, serviceActive, cronFile;
  } cases[] = {
      {"anacron fully on", true, true, true, false, true},
      {"its timer switched off by the admin, no cron file", false, false, true, false, false},
      // anacron in its delay, or running a job: asked to stop as its unit
      // stops it (it then starts no job, and lets a running one finish),
      // never waited for, never killed; it is started again with the rest.
      {"anacron running", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setBooted(true);
    // The cases share one root, so the unit state and the cron file of the previous case are
    // removed before this one sets its own.
    testing::removeTree(root_.at("/units"));
    setUnit("anacron.timer", c.timerEnabled, c.timerActive);
    setUnit("anacron.service", c.serviceEnabled, c.serviceActive);
    unlink(root_.at("/etc/cron.d/anacron").c_str());
    // Mode 0640 differs from the usual 0644, so the mode check at the end would notice a restore
    // that did not keep it.
    if (c.cronFile) root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root anacron\n", 0640);
    std::vector<std::string> paths;
    for (const char* p : {"daily", "weekly", "monthly"})
      paths.push_back(writeDescription("/System/Library/LaunchDaemons/com.apple.periodic-" +
                                           std::string(p) + ".plist",
                                       periodic(p)));

    ASSERT_EQ(runLaunchctl({"unload", "-w", paths[0]}), 0);
    // Follows the order in parkUnit: both questions for a unit, then disable and stop only where
    // the answer was yes, and all of that for the timer before the service. The questions are
    // logged whatever their answer.
    std::vector<std::string> expected{"is-enabled anacron.timer", "is-active anacron.timer"};
    if (c.timerEnabled) expected.push_back("disable anacron.timer");
    if (c.timerActive) expected.push_back("stop anacron.timer");
    expected.push_back("is-enabled anacron.service");
    expected.push_back("is-active anacron.service");
    if (c.serviceEnabled) expected.push_back("disable anacron.service");
    // The script takes the last argument as the unit, so the option in between does not disturb
    // its state files.
    if (c.serviceActive) expected.push_back("stop --no-block anacron.service");
    EXPECT_EQ(systemctlCalls(), expected);
    EXPECT_FALSE(unitEnabled("anacron.timer") || unitActive("anacron.timer") ||
                 unitEnabled("anacron.service") || unitActive("anacron.service"));
    EXPECT_FALSE(root_.exists("/etc/cron.d/anacron"));

    // The others join the parking; loading two of three back keeps it.
    ASSERT_EQ(runLaunchctl({"unload", "-w", paths[1], paths[2]}), 0);
    // The holders go from daily alone to all three and then down to monthly. None of these steps
    // adds the first holder or removes the last, so the log stays empty across both runs.
    ASSERT_EQ(runLaunchctl({"load", "-w", paths[0], paths[1]}), 0);
    EXPECT_THAT(systemctlCalls(), IsEmpty());
    EXPECT_FALSE(root_.exists("/etc/cron.d/anacron"));
    EXPECT_EQ(readDescription("/System/Library/LaunchDaemons/com.apple.periodic-daily.plist")
                  .find("Disabled")->boolean(), false);
    EXPECT_EQ(readDescription("/System/Library/LaunchDaemons/com.apple.periodic-monthly.plist")
                  .find("Disabled")->boolean(), true);

    // Monthly is the last holder, so this load restores the parts. The checks compare with the
    // state the case started from, which includes what was off before: a timer the admin had
    // disabled must stay disabled.
    ASSERT_EQ(runLaunchctl({"load", "-w", paths[2]}), 0);
    EXPECT_EQ(unitEnabled("anacron.timer"), c.timerEnabled);
    EXPECT_EQ(unitActive("anacron.timer"), c.timerActive);
    EXPECT_EQ(unitEnabled("anacron.service"), c.serviceEnabled);
    EXPECT_EQ(unitActive("anacron.service"), c.serviceActive);
    EXPECT_EQ(root_.exists("/etc/cron.d/anacron"), c.cronFile);
    if (c.cronFile) {
      EXPECT_EQ(root_.readFile("/etc/cron.d/anacron"), "30 7 * * * root anacron\n");
      struct stat st;
      ASSERT_EQ(stat(root_.at("/etc/cron.d/anacron").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // With the last entry gone the state holds only empty groups, and the file is removed instead
    // of being written back empty.
    EXPECT_FALSE(root_.exists("/var/lib/tolvern/parked.plist"));
    // Throws away the calls of the restore, so that the check below sees only those of the
    // repeated load.
    systemctlCalls();
    // Loading again changes nothing.
    ASSERT_EQ(runLaunchctl({"load", "-w", paths[2]}), 0);
    EXPECT_THAT(systemctlCalls(), IsEmpty());
  }
}

// What a periodic description says it stands for is checked before any of
// it is parked: a cron file that is not a plain absolute path, or a unit
// name that is none, refuses the whole description.
TEST_F(LaunchctlTest, APeriodicDescriptionThatNamesOddPartsParksNothing) {
  setBooted(true);
  // The timer is on and the cron file exists, so a part that was parked despite the refusal would
  // show in the checks below.
  setUnit("anacron.timer", true, true);
  // The cases with dots lead to this file, which makes it the one to watch if such a path were
  // followed.
  root_.writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root anacron\n");
  const struct {
    const char* what;
    Dictionary standsFor;
  } cases[] = {
      {"a cron file through ..", {{"CronFile", "/etc/cron.d/../passwd"}}},
      {"a cron file ending in ..", {{"CronFile", "/etc/cron.d/anacron/.."}}},
      {"a cron file through .", {{"CronFile", "/etc/./passwd"}}},
      {"a relative cron file", {{"CronFile", "etc/cron.d/anacron"}}},
      {"a cron file of no name", {{"CronFile", "/etc/cron.d/"}}},
      {"a unit name with a slash", {{"Units", Array{"../../etc/anacron.timer"}}}},
      {"a unit name in a folder", {{"Units", Array{"anacron.timer", "system/anacron.service"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary d = periodic("daily");
    d.set("StandsFor", c.standsFor);
    const std::string path =
        writeDescription("/System/Library/LaunchDaemons/com.apple.periodic-daily.plist", d);
    // Cutting off the root's own path turns the real path back into the form that root_.readFile
    // takes.
    const std::string before = root_.readFile(path.substr(root_.path().size()));
    EXPECT_EQ(runLaunchctl({"unload", "-w", path}), 1);
    EXPECT_THAT(systemctlCalls(), IsEmpty());
    EXPECT_TRUE(unitEnabled("anacron.timer") && unitActive("anacron.timer"));
    EXPECT_EQ(root_.readFile("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(root_.readFile("/etc/cron.d/anacron"), "30 7 * * * root anacron\n");
    EXPECT_FALSE(root_.exists("/var/lib/tolvern/parked.plist"));
    // Disabled is still false in the file: the parts are checked before -w writes the key, so a
    // refused unload is not recorded as done.
    EXPECT_EQ(root_.readFile(path.substr(root_.path().size())), before);
  }
}

// A cron file that a package upgrade put back while anacron was parked is
// the newer one: the parked copy does not replace it.
TEST_F(LaunchctlTest, ACronFilePutBackWhileParkedIsKept) {
  // Cron files are moved whether or not systemd runs, so this test does without it.
  setBooted(false);
  root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root old\n");
  std::vector<std::string> paths;
  for (const char* p : {"daily", "weekly", "monthly"})
    paths.push_back(writeDescription("/System/Library/LaunchDaemons/com.apple.periodic-" +
                                         std::string(p) + ".plist",
                                     periodic(p)));
  ASSERT_EQ(runLaunchctl({"unload", "-w", paths[0], paths[1], paths[2]}), 0);
  ASSERT_FALSE(root_.exists("/etc/cron.d/anacron"));
  // Takes the place of the parked file while all three labels still hold it. The last load below
  // then finds the name occupied, keeps this content and deletes the parked copy.
  root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root upgraded\n");
  ASSERT_EQ(runLaunchctl({"load", "-w", paths[0], paths[1], paths[2]}), 0);
  EXPECT_EQ(root_.readFile("/etc/cron.d/anacron"), "30 7 * * * root upgraded\n");
  // The parked copy's name is the cron file's path without its leading slash and with the other
  // slashes turned into underscores.
  EXPECT_FALSE(root_.exists("/var/lib/tolvern/parked/etc_cron.d_anacron"));
  EXPECT_FALSE(root_.exists("/var/lib/tolvern/parked.plist"));
}

TEST_F(LaunchctlTest, TheUnitPassesSystemdsOwnChecksAndEnablesOffline) {
  // The real systemctl, working on the test root's unit files only.
  root_.writeFile("/bin/systemctl",
                  "#!/bin/sh\nexec /bin/systemctl --root=\"$TOLVERN_ROOT\" \"$@\"\n", 0755);
  // Keeps the calls to enable and disable, which work on files below --root. With systemd taken as
  // running, daemon-reload, start and stop would be called too, and those are requests to a live
  // manager.
  setBooted(false);
  // A program that really exists, because systemd-analyze verify also checks that the ExecStart
  // command can be found and run.
  std::string tool = testing::builtProgram("TolvernTool");
  std::string path = writeDescription("/Library/LaunchDaemons/d.plist", service({tool}));
  ASSERT_EQ(runLaunchctl({"load", "-w", path}), 0);
  std::string wants = root_.at("/etc/systemd/system/multi-user.target.wants/tolvernd.service");
  struct stat st;
  // Enabling creates a symbolic link in the wants folder of the target named by WantedBy. lstat
  // asks for the link itself, so it does not matter whether its target resolves from outside the
  // root.
  EXPECT_EQ(lstat(wants.c_str(), &st), 0) << "enabled";
  // The verification is skipped on a machine without systemd-analyze; the checks of enabling and
  // disabling run either way.
  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    testing::RunOptions options;
    options.argv = {"/usr/bin/systemd-analyze", "verify",
                    root_.at("/etc/systemd/system/tolvernd.service")};
    testing::RunResult verify = testing::runProcess(options);
    EXPECT_EQ(verify.exitStatus(), 0) << verify.err;
    // The exit status alone could hide a warning, so the output must not mention the unit either.
    EXPECT_THAT(verify.err, Not(HasSubstr("tolvernd.service:"))) << "no complaint about the unit";
  }
  ASSERT_EQ(runLaunchctl({"unload", "-w", path}), 0);
  EXPECT_NE(lstat(wants.c_str(), &st), 0) << "disabled";
}

// Ties the packaged unit file to serviceUnitText byte for byte. A change to the generated text or
// to the packaged description has to be carried over to packaging/tolvernd.service, or this fails.
TEST_F(LaunchctlTest, ThePackagedUnitIsWhatTheStandInWritesForThePackagedDescription) {
  std::ifstream templateFile(std::string(TOLVERN_SOURCE_DIR) +
                             "/packaging/com.orvane.tolvern.launchd.plist");
  std::ifstream unitFile(std::string(TOLVERN_SOURCE_DIR) + "/packaging/tolvernd.service");
  std::stringstream templateText, unitText;
  templateText << templateFile.rdbuf();
  unitText << unitFile.rdbuf();
  Value description;
  ASSERT_TRUE(parseXmlPropertyList(templateText.str(), &description, nullptr));
  std::string error;
  // The path must be the one where the description is installed, not where the template lies in
  // the source tree, because it appears in the first line of the generated text.
  std::optional<std::string> unit = serviceUnitText(
      description.dictionary(), "/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist", &error);
  ASSERT_TRUE(unit) << error;
  EXPECT_EQ(*unit, unitText.str());
  EXPECT_EQ(serviceUnitName(description.dictionary()), "tolvernd.service");
}

}  // namespace
}  // namespace tolvern
