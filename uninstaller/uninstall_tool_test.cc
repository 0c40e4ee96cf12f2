// UninstallTool run as root in a temporary root holding an installation:
// what its list names goes, nothing else changes, and without a valid
// authorization or with a list that reaches outside nothing changes at all.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "platform/unique_fd.h"
#include "testsupport/dpkg_stand_in.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"
#include "uninstaller/authorizer.h"

namespace tolvern {
namespace {

using testing::DpkgStandIn;
using testing::PrivateBus;
using testing::RunOptions;
using testing::RunResult;
using testing::TempRoot;

// Paths in these constants are written as they would be on a real system. root_.at() puts the
// temporary root in front where a system call or a command line needs the actual place, and
// snapshot() takes it off again, so lists, expectations and snapshots compare as the same strings.
constexpr const char* kBundle = "/usr/lib/tolvern/TolvernUninstaller.app";
constexpr const char* kRecord = "/var/record";

// The installation's files outside the uninstaller's own install rules.
const char* const kInstalled[] = {
    "/usr/lib/tolvern/TolvernTool",
    "/usr/libexec/tolvern/authorize",
    "/usr/libexec/tolvern/launchctl",
    "/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-daily.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-weekly.plist",
    "/System/Library/LaunchDaemons/com.apple.periodic-monthly.plist",
    "/usr/sbin/TolvernTool",
    "/etc/systemd/system/tolvernd.service",
    "/etc/systemd/system/multi-user.target.wants/tolvernd.service",
    "/Library/PreferencePanes/Tolvern.prefPane/Contents/Resources/com.orvane.tolvern.launchd.plist",
    "/usr/share/polkit-1/actions/com.orvane.tolvern.policy",
    "/usr/share/dbus-1/system.d/com.orvane.Tolvern.conf",
};

// The user's data, removed only with -a.
const char* const kData[] = {
    "/Library/Preferences/ByHost/com.orvane.TolvernTool.0123456789abcdef.plist",
    "/Library/Preferences/ByHost/com.orvane.TolvernTool.0123456789abcdef.plist.lock",
    "/var/log/daily.out",
    "/var/log/weekly.out",
};

// The rest of the system, which must stay as it is.
const char* const kOthers[] = {
    "/etc/passwd",
    "/etc/systemd/system/sshd.service",
    "/usr/share/polkit-1/actions/org.freedesktop.other.policy",
    "/usr/libexec/other-helper",
    "/Library/Preferences/ByHost/com.other.plist",
    "/var/log/syslog",
};

// Records each call and exits 0.
constexpr const char* kLaunchctl =
    "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/var/record/launchctl\"\n";
// Records that it ran, from inside the folder the list removes first.
constexpr const char* kScript =
    "#!/bin/sh\necho ran > \"$TOLVERN_ROOT/var/record/script\"\n";

// Every entry under `root` with its type, mode and content (links: target).
std::map<std::string, std::string> snapshot(const std::string& root) {
  // nftw takes a plain function pointer and passes it no context of the caller's, so the lambda
  // cannot capture and reaches the map and the prefix length through these statics. Both are set
  // anew on each call; two snapshots must not run at the same time.
  static std::map<std::string, std::string>* out;
  static size_t prefix;
  std::map<std::string, std::string> entries;
  out = &entries;
  prefix = root.size();
  // FTW_PHYS reports links themselves instead of following them. Without it the S_ISLNK branch
  // would not see working links, and a link leading out of the root would be walked into. The 32
  // is the number of folders nftw may hold open at once.
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int, struct FTW*) {
        // With the root /tmp/x, /tmp/x/etc/passwd becomes /etc/passwd. The root itself becomes an
        // empty string and is stored as "/".
        std::string fixed = std::string(path).substr(prefix);
        std::ostringstream description;
        // std::oct stays in force, so the owner is printed in octal too: a plain file of mode 0644
        // owned by root starts "100644 0 ", and an owner of 4242 reads 10222. Group, size and
        // times are left out, so a folder whose modification time moved does not count as changed.
        description << std::oct << st->st_mode << " " << st->st_uid << " ";
        if (S_ISREG(st->st_mode)) {
          std::ifstream in(path);
          // For an empty file this inserts nothing and sets the stream's fail bit. That does no
          // harm as long as nothing more is written to the description: str() still returns the
          // mode and owner.
          description << in.rdbuf();
        } else if (S_ISLNK(st->st_mode)) {
          char target[4096];
          // readlink adds no terminating zero and returns -1 on failure, so the string is built
          // from the returned length, and a link that cannot be read gets an empty target.
          ssize_t n = readlink(path, target, sizeof target);
          description << std::string(target, n > 0 ? size_t(n) : 0);
        }
        (*out)[fixed.empty() ? "/" : fixed] = description.str();
        // Zero tells nftw to go on; another value would end the walk early and leave a partial
        // snapshot.
        return 0;
      },
      32, FTW_PHYS);
  return entries;
}

// What changed from `before` to `after`, one line per entry ("" for none).
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string text;
  // Both loops follow the maps' sorted order, so the text is the same from run to run. Before {/a:
  // x, /b: y} and after {/a: z, /c: w} give "changed: /a", "gone: /b", then "new: /c".
  for (const auto& [path, description] : before) {
    auto found = after.find(path);
    if (found == after.end()) text += "gone: " + path + "\n";
    else if (found->second != description) text += "changed: " + path + "\n";
  }
  for (const auto& [path, description] : after)
    if (!before.count(path)) text += "new: " + path + "\n";
  return text;
}

// The progress posts of a run, as the uninstaller's window receives them.
class ProgressWatch {
 public:
  ProgressWatch() : observer_(loop_) {
    // The tests create the watch before they start the tool, so that the subscription is in place
    // when the first post is sent. Posts without a userInfo are dropped.
    observer_.addObserver(
        this,
        [this](const DistributedNotification& n) {
          if (n.userInfo) posts_.push_back(*n.userInfo);
        },
        "ORVN Tolvern uninstall progress");
  }
  // The callback holds `this`, and posts_ is destroyed before observer_, so the observer has to be
  // unregistered while posts_ still exists.
  ~ProgressWatch() { observer_.removeObserver(this); }

  /// Every post, once the last one (at 100) has come or a while has passed.
  const std::vector<Dictionary>& posts() {
    // The 100 turns bound the wait: a run that does not reach 100 percent makes the test fail on
    // what it received instead of hanging. Once the last post is in, later calls return at once
    // without running the loop.
    for (int i = 0; i < 100 && !ended(); ++i) loop_.runOnce(0.05);
    return posts_;
  }
  // Goes through posts(), so the first call may wait. A post without a Message is skipped, which
  // means that an index here need not match the one in posts().
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const Dictionary& info : posts())
      if (const Value* message = info.find("Message")) texts.push_back(message->string());
    return texts;
  }
  // With no messages this gives an empty string, so a comparison fails with readable text instead
  // of calling back() on an empty vector.
  std::string last() {
    std::vector<std::string> texts = messages();
    return texts.empty() ? "" : texts.back();
  }

 private:
  // Looks at the newest post alone. Posts at 10 and 60 are not the end, one at 100 is; a missing
  // or non-numeric Percent counts as not ended.
  bool ended() const {
    if (posts_.empty()) return false;
    const Value* percent = posts_.back().find("Percent");
    return percent && percent->isNumber() && percent->asDouble() >= 100;
  }
  // Declared before observer_, which is constructed with it. Members are built in this order and
  // destroyed in reverse, so the loop exists for as long as the observer does.
  RunLoop loop_;
  DistributedNotificationCenter observer_;
  std::vector<Dictionary> posts_;
};

// A temporary root with a private system bus, where UninstallTool runs
// from the uninstaller's bundle as root.
class TemporarySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function alone. A derived SetUp goes on running after it, which
    // is why those below test IsSkipped() before they touch the root.
    if (geteuid() != 0) GTEST_SKIP() << "UninstallTool's removal runs as root";
    // The folder has to exist before the bus is created in it, and the bus has to be running
    // before it is exported as the system bus that the tool and the observers share.
    root_.makeDirs("/bus");
    bus_ = std::make_unique<PrivateBus>(root_.at("/bus"));
    ASSERT_TRUE(bus_->running());
    bus_->exportAsSystemBus();
    root_.makeDirs(kRecord);
  }

  // Runs the install rules of `component` (all of them when empty) into the
  // root.
  void runInstallRules(const std::string& component) {
    // DESTDIR makes cmake place absolute install paths below the root, so /usr/lib/tolvern lands
    // in the temporary root's usr/lib/tolvern. An ASSERT in here ends this helper alone; a caller
    // that depends on the files has to look at HasFatalFailure() or check for them itself.
    RunOptions install;
    install.argv = {TOLVERN_CMAKE_COMMAND, "--install", TOLVERN_BUILD_DIR};
    if (!component.empty()) install.argv.insert(install.argv.end(), {"--component", component});
    install.env = std::vector<std::string>{"DESTDIR=" + root_.path(), "PATH=/usr/bin:/bin"};
    RunResult installed = testing::runProcess(install);
    ASSERT_EQ(installed.exitStatus(), 0) << installed.out << installed.err;
    ASSERT_TRUE(root_.exists(std::string(kBundle) + "/UninstallTool"));
  }

  // Returned with the root in front, because the path goes onto the tool's command line and into
  // chown.
  std::string listPath() const { return root_.at(std::string(kBundle) + "/Resources/uninstall.plist"); }
  std::string scriptPath() const {
    return root_.at(std::string(kBundle) + "/Resources/Tolvern.post_uninstall");
  }

  // A valid form, minted as root into the root's token store.
  std::string validForm() {
    // The authorizer is kept in a member, so it is still there while the tool reads the form. A
    // further call replaces it.
    authorizer_ = ComOrvaneAuthorizer::initWithAuthRightName("com.orvane.tolvern.toolrun");
    EXPECT_TRUE(authorizer_->preauthorize());
    AuthorizationExternalForm form;
    EXPECT_TRUE(authorizer_->externalForm(&form));
    // The form is raw bytes and may contain zeros, so the string is built with an explicit length.
    return std::string(reinterpret_cast<const char*>(form.bytes), sizeof form.bytes);
  }

  // The arguments are taken by value, so putting the tool's path in front leaves the caller's list
  // alone. The form goes in on standard input and not on the command line. The tool runs from
  // inside the bundle, a folder that its list removes.
  RunResult runTool(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), root_.at(std::string(kBundle) + "/UninstallTool"));
    RunOptions options;
    options.argv = args;
    options.stdinData = input;
    return testing::runProcess(options);
  }

  // Without -a, so the user's data is expected to stay; tests that want it removed append the
  // option.
  std::vector<std::string> standardArgs() { return {"-p", listPath(), "-s", scriptPath()}; }

  // Every entry of the root but the test's own (the bus, the records).
  std::map<std::string, std::string> system() {
    auto entries = snapshot(root_.path());
    for (auto it = entries.begin(); it != entries.end();) {
      // rfind(x, 0) == 0 is a starts-with test. The folders themselves match as well as what lies
      // in them, while their parents, such as /var, stay in the comparison.
      bool ours = it->first.rfind("/bus", 0) == 0 || it->first.rfind(kRecord, 0) == 0 ||
                  it->first.rfind("/var/lib/dpkg-stand-in", 0) == 0 ||
                  (excludeRunTime_ && it->first.rfind("/var/run", 0) == 0);
      // erase returns the entry after the one removed; stepping an iterator to an erased entry
      // would be invalid.
      it = ours ? entries.erase(it) : std::next(it);
    }
    return entries;
  }

  // The tests read an empty result as the script not having run.
  std::string recorded(const char* name) { return root_.readFile(std::string(kRecord) + "/" + name); }

  // Declared first and so destroyed last: the bus and the authorizer go while the folder they work
  // in still exists.
  TempRoot root_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ComOrvaneAuthorizer> authorizer_;
  // UninstallToolTest sets this to leave /var/run out of its snapshots. InstalledSystemTest keeps
  // it false, since its claim that the system returns to its earlier state covers the run-time
  // files too.
  bool excludeRunTime_ = false;
};

// An installation faked file by file beside the uninstaller's bundle as its
// install rules lay it out.
class UninstallToolTest : public TemporarySystemTest {
 protected:
  void SetUp() override {
    TemporarySystemTest::SetUp();
    // A skip in the base SetUp does not stop this one, and without this check the files would be
    // laid out for a test that does not run.
    if (IsSkipped()) return;
    excludeRunTime_ = true;
    // Each file's content includes its own path, so a file that ended up under another's name
    // would show as changed.
    for (const char* path : kInstalled) root_.writeFile(path, std::string("installed ") + path);
    for (const char* path : kData) root_.writeFile(path, "data");
    for (const char* path : kOthers) root_.writeFile(path, "other");
    // Replaces the placeholder that the loop over kInstalled has just written with an executable
    // script, so it has to come after that loop.
    root_.writeFile("/usr/libexec/tolvern/launchctl", kLaunchctl, 0755);
    root_.makeDirs("/var/lib/tolvern/parked");  // the service switch's, emptied
    // A link inside the installation that points out of it.
    ASSERT_EQ(symlink(root_.at("/etc/passwd").c_str(),
                      root_.at("/usr/libexec/tolvern/passwd-link").c_str()), 0);
    // symlink does not create missing folders. The link's target is written without the root:
    // snapshots compare the text of a link and do not need the target to exist.
    root_.makeDirs("/Library/Application Support");
    ASSERT_EQ(symlink("/usr/lib/tolvern/TolvernTool",
                      root_.at("/Library/Application Support/TolvernTool").c_str()), 0);
    installBundle();
  }

  // The bundle as its install rules lay it out, with a recording
  // post-uninstall script in place of the shipped one (which does nothing
  // under a test root).
  void installBundle() {
    runInstallRules("uninstaller");
    ASSERT_TRUE(root_.exists("/usr/share/applications/com.orvane.TolvernUninstaller.desktop"));
    // Written after the install rules have run, because they would put the shipped script back
    // over it.
    root_.writeFile(std::string(kBundle) + "/Resources/Tolvern.post_uninstall", kScript, 0755);
  }
};

// The removed paths: everything under the listed places.
bool removedByTheList(const std::string& path, bool withData) {
  // Matches by prefix, so one entry covers a folder and its contents, and "com.apple.periodic-"
  // covers the three job files. /usr/libexec/tolvern/passwd-link matches, while /usr/libexec and
  // /usr/libexec/other-helper do not. A path that the shipped list gains has to be added here, or
  // the tests report it as "gone".
  for (const char* prefix :
       {"/usr/lib/tolvern", "/usr/libexec/tolvern", "/Library/PreferencePanes/Tolvern.prefPane",
        "/Library/Application Support/TolvernTool",
        "/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
        "/System/Library/LaunchDaemons/com.apple.periodic-",
        "/etc/systemd/system/tolvernd.service",
        "/etc/systemd/system/multi-user.target.wants/tolvernd.service",
        "/usr/sbin/TolvernTool", "/var/lib/tolvern",
        "/usr/share/polkit-1/actions/com.orvane.tolvern.policy",
        "/usr/share/dbus-1/system.d/com.orvane.Tolvern.conf",
        "/usr/share/applications/com.orvane.TolvernUninstaller.desktop"})
    if (path.rfind(prefix, 0) == 0) return true;
  if (!withData) return false;
  // Whole paths are compared here, so other files in /var/log and ByHost are not taken for the
  // user's data.
  for (const char* data : kData)
    if (path == data) return true;
  return false;
}

// The shared folders the installation lays out, deepest first: each goes
// once nothing is left in it.
const char* const kLaidOutFolders[] = {
    "/Library/Application Support", "/Library/LaunchDaemons", "/Library/Preferences/ByHost",
    "/Library/Preferences",         "/Library/PreferencePanes", "/Library",
    "/System/Library/LaunchDaemons", "/System/Library",         "/System",
};

// Takes out of `expected` the laid-out folders that hold nothing in it.
void dropEmptiedFolders(std::map<std::string, std::string>* expected) {
  // The order of the array matters, since erasing a folder can empty its parent. Once the periodic
  // jobs are out, /System/Library/LaunchDaemons goes, then /System/Library, then /System. In the
  // faked installation com.other.plist keeps ByHost, Preferences and /Library in place.
  for (std::string folder : kLaidOutFolders) {
    // The slash keeps siblings apart: the search for /Library/Preferences/ does not stop at
    // /Library/PreferencePanes. lower_bound gives the first key not below it, which lies inside
    // the folder if anything does.
    auto inside = expected->lower_bound(folder + "/");
    bool holdsSomething = inside != expected->end() && inside->first.rfind(folder + "/", 0) == 0;
    if (!holdsSomething) expected->erase(folder);
  }
}

// The parameter says whether the tool is run with -a.
class UninstallToolRemovalTest : public UninstallToolTest,
                                 public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(DataKeptOrRemoved, UninstallToolRemovalTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithData" : "WithoutData"; });

// The expected state is computed from the snapshot taken before the run, minus the listed paths
// and the folders this empties. What survives is therefore checked for mode, owner and content as
// well as for being there.
TEST_P(UninstallToolRemovalTest, RemovesExactlyWhatTheListNames) {
  bool withData = GetParam();
  {
    RunLoop loop;
    DistributedNotificationCenter observer(loop);
    std::vector<Dictionary> progress;
    // Registered before the tool starts, so that its first posts are not missed.
    ASSERT_TRUE(observer.addObserver(
        this,
        [&](const DistributedNotification& n) {
          if (n.userInfo) progress.push_back(*n.userInfo);
        },
        "ORVN Tolvern uninstall progress"));

    std::map<std::string, std::string> before = system();
    std::vector<std::string> args = standardArgs();
    if (withData) args.push_back("-a");
    RunResult result = runTool(args, validForm());
    EXPECT_EQ(result.exitStatus(), 0) << result.err;
    std::map<std::string, std::string> after = system();

    std::map<std::string, std::string> expected;
    for (const auto& [path, description] : before)
      if (!removedByTheList(path, withData)) expected[path] = description;
    dropEmptiedFolders(&expected);
    EXPECT_EQ(changes(expected, after), "");
    EXPECT_TRUE(root_.exists("/usr/lib"));
    // passwd-link in the removed folder points at this file; a removal that followed the link
    // instead of deleting it would show here.
    EXPECT_EQ(root_.readFile("/etc/passwd"), "other");

    // The service was switched off first, the system's jobs back on.
    std::string lib = root_.at("/System/Library/LaunchDaemons/com.apple.periodic-");
    // Compared as a whole, so an extra, missing or reordered call fails. The record also shows
    // that the calls came before the folder holding launchctl was removed.
    EXPECT_EQ(recorded("launchctl"),
              "unload -w " + root_.at("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist") +
                  "\nload -w " + lib + "daily.plist\nload -w " + lib +
                  "weekly.plist\nload -w " + lib + "monthly.plist\n");
    // The script overwrites its record instead of appending, so this shows that it ran, not how
    // often.
    EXPECT_EQ(recorded("script"), "ran\n");

    // The tool has already exited here, but its posts may still be waiting and reach the callback
    // as this loop runs. The limit of 100 turns keeps a run without a final post from hanging the
    // test.
    for (int i = 0; i < 100 && (progress.empty() ||
                                 progress.back().find("Percent")->asDouble() < 100);
         ++i)
      loop.runOnce(0.05);
    ASSERT_GE(progress.size(), 3u);
    // Starting below zero lets a first post at 0 percent pass. Equal neighbours are allowed; going
    // backwards is not.
    double last = -1;
    for (const Dictionary& info : progress) {
      ASSERT_TRUE(info.find("Percent") && info.find("Percent")->isNumber());
      ASSERT_TRUE(info.find("Message") && info.find("Message")->isString());
      EXPECT_GE(info.find("Percent")->asDouble(), last);
      last = info.find("Percent")->asDouble();
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(progress.back().find("Message")->string(), "Tolvern has been removed");
    // The steps in words: no path of the list, Mac-style or other, shows.
    std::set<std::string> steps;
    for (const Dictionary& info : progress) {
      const std::string& message = info.find("Message")->string();
      EXPECT_EQ(message.find('/'), std::string::npos) << message;
      steps.insert(message);
    }
    for (const char* step : {"Removing the background service", "Removing the programs",
                             "Removing the descriptions of the periodic jobs"})
      EXPECT_TRUE(steps.count(step)) << step;
    // This step is announced just when -a was given, so without it the message must be absent.
    EXPECT_EQ(steps.count("Removing the job list and the history"), withData ? 1u : 0u);
    // The callback refers to progress, which is destroyed before observer, so it is unregistered
    // first. The key is the same `this` that was passed to addObserver.
    observer.removeObserver(this);
  }
}

TEST_F(UninstallToolTest, KeepsWhatPutsTheSystemsJobsBack) {
  // The service switch could not put everything back: its record stays.
  root_.writeFile("/var/lib/tolvern/parked.plist", "parked");
  root_.writeFile("/var/lib/tolvern/parked/anacron", "cron file");
  std::map<std::string, std::string> before = system();
  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 1) << result.err;
  EXPECT_NE(result.err.find("/var/lib/tolvern is kept"), std::string::npos) << result.err;
  // removedByTheList counts /var/lib/tolvern as removed, so the second condition puts that folder
  // and its contents back among what must stay.
  std::map<std::string, std::string> expected;
  for (const auto& [path, description] : before)
    if (!removedByTheList(path, false) || path.rfind("/var/lib/tolvern", 0) == 0)
      expected[path] = description;
  dropEmptiedFolders(&expected);
  EXPECT_EQ(changes(expected, system()), "");
  EXPECT_EQ(recorded("script"), "ran\n");
}

// The real service switch, on a machine where the daemon is on: the
// uninstall switches it off and gives the system's own jobs back.
TEST_F(UninstallToolTest, SwitchesTheServiceOffThroughTheRealSwitch) {
  root_.writeFile("/bin/systemctl",
                  "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/var/record/systemctl\"\n", 0755);
  root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root anacron\n");
  RunResult copied = testing::runProcess(
      {{"/bin/cp", testing::builtProgram("launchctl"), root_.at("/usr/libexec/tolvern/launchctl")}});
  ASSERT_EQ(copied.exitStatus(), 0) << copied.err;
  std::string packaging = std::string(TOLVERN_SOURCE_DIR) + "/packaging/";
  std::string daemonJob = root_.at("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist");
  std::vector<std::string> periodic;
  for (const char* period : {"daily", "weekly", "monthly"}) {
    std::string name = std::string("com.apple.periodic-") + period + ".plist";
    periodic.push_back(root_.at("/System/Library/LaunchDaemons/" + name));
    // The shipped descriptions replace the placeholder texts, because the real launchctl has to
    // read them.
    ASSERT_EQ(testing::runProcess({{"/bin/cp", packaging + name, periodic.back()}}).exitStatus(), 0);
  }
  ASSERT_EQ(testing::runProcess(
                {{"/bin/cp", packaging + "com.orvane.tolvern.launchd.plist", daemonJob}})
                .exitStatus(), 0);
  std::string launchctl = root_.at("/usr/libexec/tolvern/launchctl");
  // Brings the machine into the state that the uninstall has to undo: the daemon's job loaded
  // first, then the periodic jobs unloaded. The assertions below confirm it; without a parked cron
  // file, its return would prove nothing.
  ASSERT_EQ(testing::runProcess({{launchctl, "load", "-w", daemonJob}}).exitStatus(), 0);
  for (const std::string& job : periodic)
    ASSERT_EQ(testing::runProcess({{launchctl, "unload", "-w", job}}).exitStatus(), 0);
  ASSERT_FALSE(root_.exists("/etc/cron.d/anacron"));  // parked while the daemon is on
  ASSERT_TRUE(root_.exists("/var/lib/tolvern/parked.plist"));
  // Drops the calls made during this preparation, so those examined below come from the uninstall.
  unlink(root_.at("/var/record/systemctl").c_str());

  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_EQ(root_.readFile("/etc/cron.d/anacron"), "30 7 * * * root anacron\n");
  std::string calls = recorded("systemctl");
  EXPECT_NE(calls.find("disable tolvernd.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("enable anacron.timer"), std::string::npos) << calls;
  for (const char* gone : {"/var/lib/tolvern", "/etc/systemd/system/tolvernd.service",
                           "/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
                           "/System/Library/LaunchDaemons/com.apple.periodic-daily.plist",
                           "/usr/libexec/tolvern"})
    EXPECT_FALSE(root_.exists(gone)) << gone;
}

TEST_F(UninstallToolTest, WithoutAValidFormNothingChanges) {
  validForm();  // a real record exists, but is not the one presented
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"forged", std::string(32, '\x5a')},
      {"short", std::string(10, '\x01')},
      {"none", ""},
  };
  // Taken after the valid form was minted, so what that left behind does not count as a change.
  std::map<std::string, std::string> before = system();
  for (const Case& c : cases) {
    RunResult result = runTool(standardArgs(), c.input);
    // Status 2 stands for a missing authorization. The other refusals in these tests end with 1,
    // and a cancelled run with 20.
    EXPECT_EQ(result.exitStatus(), 2) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find("nothing was removed"), std::string::npos) << c.name;
  }
  // One comparison after the three runs is enough, since a change made by any of them would still
  // be there.
  EXPECT_EQ(changes(before, system()), "");
  EXPECT_EQ(recorded("launchctl"), "");
}

// --help answers, even with a valid form at hand, and removes nothing; the
// manual page it points to renders.
TEST_F(UninstallToolTest, HelpSaysHowItIsUsedAndRemovesNothing) {
  std::map<std::string, std::string> before = system();
  // The second command line also has -p but no -s, which shows that help is answered before the
  // options are checked for completeness.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        std::vector<std::string>{"-p", listPath(), "-h"}}) {
    RunResult help = runTool(args, validForm());
    EXPECT_EQ(help.exitStatus(), 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: UninstallTool -p LIST -s SCRIPT [-a]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("See UninstallTool(8)."), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_EQ(changes(before, system()), "");
  EXPECT_EQ(recorded("launchctl"), "");
  RunResult unknown = runTool({"--frobnicate"}, "");
  EXPECT_EQ(unknown.exitStatus(), 1);
  EXPECT_NE(unknown.err.find("see UninstallTool --help"), std::string::npos) << unknown.err;

  // -P hands -cbou to groff's terminal driver, which then leaves out the marks for bold and
  // underlined text; with them in between, the searches below would not find the words. -ww turns
  // on groff's warnings.
  RunOptions man;
  man.argv = {"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-ww",
              std::string(TOLVERN_SOURCE_DIR) + "/docs/man/UninstallTool.8"};
  RunResult page = testing::runProcess(man);
  EXPECT_EQ(page.exitStatus(), 0) << page.err;
  EXPECT_NE(page.out.find("UninstallTool - remove Tolvern's installation"), std::string::npos)
      << page.out;
  EXPECT_NE(page.out.find("--help, -h"), std::string::npos) << page.out;
}

TEST_F(UninstallToolTest, AListReachingOutsideIsRefusedWhole) {
  // The four ways out are a plain foreign path, a path that climbs out, a wildcard and the parent
  // of a folder that may go. In the second, the three ".." cancel tolvern, libexec and usr, which
  // leaves /etc/passwd. The lists also name a legitimate folder first, and it has to survive too.
  const char* outside[] = {"/etc/passwd", "/usr/libexec/tolvern/../../../etc/passwd", "/etc/*",
                           "/usr/libexec"};
  for (const char* entry : outside) {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>Remove</key><array><string>/usr/libexec/tolvern</string><string>" +
        std::string(entry) + "</string></array>\n</dict>\n</plist>\n";
    root_.writeFile(std::string(kBundle) + "/Resources/uninstall.plist", list);
    // Taken in each round after the list was rewritten, or the new list itself would show as a
    // change.
    std::map<std::string, std::string> before = system();
    RunResult result = runTool(standardArgs(), validForm());
    EXPECT_EQ(result.exitStatus(), 1) << entry;
    EXPECT_NE(result.err.find(std::string("Refused ") + entry), std::string::npos) << result.err;
    EXPECT_EQ(changes(before, system()), "") << entry;
    // The service switch was not called either, so the list is checked before anything is switched
    // off.
    EXPECT_EQ(recorded("launchctl"), "") << entry;
  }
}

TEST_F(UninstallToolTest, MissingListOrUntrustedScriptChangesNothing) {
  // Another user than root, who must not choose what root removes or runs.
  constexpr uid_t kOther = 4242;
  // The folder counts as well as the files in it: whoever owns it could replace both the list and
  // the script.
  const std::string resources = root_.at(std::string(kBundle) + "/Resources");
  // lay puts the one thing wrong and undo restores it after the run. Undo has to bring back the
  // exact mode and owner, because a single snapshot from before the first case is compared after
  // the last one.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> lay, undo;
  } cases[] = {
      {"no list", {"-p"}, [] {}, [] {}},
      {"missing list", {"-p", root_.at("/no/list.plist"), "-s", scriptPath()}, [] {}, [] {}},
      {"script others may change", standardArgs(),
       [&] { chmod(scriptPath().c_str(), 0777); }, [&] { chmod(scriptPath().c_str(), 0755); }},
      {"script another user owns", standardArgs(),
       [&] { ASSERT_EQ(chown(scriptPath().c_str(), kOther, 0), 0); },
       [&] { ASSERT_EQ(chown(scriptPath().c_str(), 0, 0), 0); }},
      {"list another user owns", standardArgs(),
       [&] { ASSERT_EQ(chown(listPath().c_str(), kOther, 0), 0); },
       [&] { ASSERT_EQ(chown(listPath().c_str(), 0, 0), 0); }},
      {"their folder holding both", standardArgs(),
       [&] { ASSERT_EQ(chown(resources.c_str(), kOther, 0), 0); },
       [&] { ASSERT_EQ(chown(resources.c_str(), 0, 0), 0); }},
  };
  std::map<std::string, std::string> before = system();
  for (const Case& c : cases) {
    c.lay();
    RunResult result = runTool(c.args, validForm());
    EXPECT_EQ(result.exitStatus(), 1) << c.name << ": " << result.err;
    EXPECT_NE(result.err.find("nothing was removed"), std::string::npos) << c.name << result.err;
    c.undo();
  }
  EXPECT_EQ(changes(before, system()), "");
  EXPECT_EQ(recorded("launchctl"), "");
  EXPECT_EQ(recorded("script"), "");
}

TEST_F(UninstallToolTest, ASignalCancelsBeforeTheNextRemoval) {
  // The service switch interrupts its caller, as a user pressing Ctrl-C
  // while it runs would.
  root_.writeFile("/usr/libexec/tolvern/launchctl",
                  std::string(kLaunchctl) + "[ \"$1\" = unload ] && kill -INT $PPID\nexit 0\n",
                  0755);
  std::map<std::string, std::string> before = system();
  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 20) << result.err;
  EXPECT_EQ(changes(before, system()), "");
  EXPECT_EQ(recorded("script"), "");
}

// ---- An installation dpkg made ----

// The fake installation as the package's files: dpkg removes them, the
// running uninstaller's own folder with them.
std::vector<std::string> packageFiles() {
  std::vector<std::string> files(std::begin(kInstalled), std::end(kInstalled));
  files.push_back("/usr/lib/tolvern");
  return files;
}

// `entries` without the package's files.
std::map<std::string, std::string> withoutPackageFiles(std::map<std::string, std::string> entries) {
  for (auto it = entries.begin(); it != entries.end();) {
    bool package = false;
    // An entry belongs to the package if it is a listed path or lies below one. The added slash
    // keeps a longer name that merely begins with a listed path from matching.
    for (const std::string& file : packageFiles())
      package = package || it->first == file || it->first.rfind(file + "/", 0) == 0;
    it = package ? entries.erase(it) : std::next(it);
  }
  return entries;
}

// Reads the name the kernel keeps for the process, which Linux cuts to 15 characters. If the
// process has ended, the file cannot be opened and the result is empty.
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class DpkgInstallationTest : public UninstallToolTest {
 protected:
  void SetUp() override {
    UninstallToolTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so both outcomes are
    // checked before the package is registered over a half-laid installation.
    if (IsSkipped() || HasFatalFailure()) return;
    dpkg_ = std::make_unique<DpkgStandIn>(root_);
    dpkg_->installPackage(packageFiles());
  }
  std::unique_ptr<DpkgStandIn> dpkg_;
};

class DpkgPurgeTest : public DpkgInstallationTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(DataKeptOrRemoved, DpkgPurgeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithData" : "WithoutData"; });

TEST_P(DpkgPurgeTest, IsPurgedThroughDpkgAndNothingElse) {
  bool withData = GetParam();
  // Created before the tool runs, so that it receives the posts from the first one on.
  ProgressWatch progress;
  std::map<std::string, std::string> before = system();
  std::vector<std::string> args = standardArgs();
  if (withData) args.push_back("-a");
  RunResult result = runTool(args, validForm());
  EXPECT_EQ(result.exitStatus(), 0) << result.err;

  // dpkg removed its files; the list removed nothing (the data is the
  // package scripts' to keep or remove), the service switch and the
  // post-uninstall script did not run (the package's scripts do that).
  EXPECT_EQ(changes(withoutPackageFiles(before), system()), "");
  EXPECT_EQ(recorded("launchctl"), "");
  EXPECT_EQ(recorded("script"), "");
  // An empty status means that dpkg no longer knows the package at all; a plain removal could have
  // left it as config-files.
  EXPECT_EQ(dpkg_->status(), "");
  std::string calls = dpkg_->calls();
  EXPECT_NE(calls.find("dpkg --root=" + root_.path() + " --purge tolvern\nDPKG_FRONTEND_LOCKED=1\n" +
                       (withData ? "" : "TOLVERN_KEEP_DATA=1\n") + "TOLVERN_ROOT="),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("frontend lock: held"), std::string::npos) << calls;

  // The posts follow dpkg's lines, and the last one says what was done.
  std::vector<std::string> messages = progress.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Removing tolvern (2.1.1) ..."),
            messages.end());
  EXPECT_EQ(progress.last(),
            withData ? "Tolvern has been removed, and dpkg has purged its package"
                     : "Tolvern has been removed, and dpkg has purged its package. Your job "
                       "list, history and logs are kept");
  double last = -1;
  for (const Dictionary& info : progress.posts()) {
    EXPECT_GE(info.find("Percent")->asDouble(), last);
    last = info.find("Percent")->asDouble();
  }
  EXPECT_EQ(last, 100);
}

TEST_F(DpkgInstallationTest, NothingIsRemovedWhileAnotherPackageManagerRuns) {
  // Held by a process of its own, whose number the tool has to name in its message. The assertion
  // stops the test if that process did not start.
  testing::HeldLock apt(root_, "/var/lib/dpkg/lock-frontend");
  ASSERT_GT(apt.pid(), 0);
  ProgressWatch progress;
  std::map<std::string, std::string> before = system();
  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 1) << result.err;
  EXPECT_EQ(changes(before, system()), "");
  // Asking dpkg about the package is allowed while the lock is held; purging is not.
  EXPECT_EQ(dpkg_->calls().find("--purge"), std::string::npos) << dpkg_->calls();
  EXPECT_EQ(dpkg_->status(), "installed");
  EXPECT_EQ(recorded("launchctl"), "");
  // Built while the other process is still alive, since its name is read from /proc. The same
  // sentence has to reach both the window and standard error.
  std::string expected = "Another program is installing or removing software (" +
                         processName(apt.pid()) + ", process " + std::to_string(apt.pid()) +
                         "), so the package database is locked. Nothing was removed: try again "
                         "once it has finished";
  EXPECT_EQ(progress.last(), expected);
  EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

TEST_F(DpkgInstallationTest, AFailedPurgeSaysWhereThePackageStands) {
  struct Case {
    const char* name;
    const char* statusAfter;
    const char* outcome;
  } cases[] = {
      {"put back", "installed",
       "dpkg could not remove the package: dpkg: error processing package tolvern (--purge): "
       "installed tolvern package pre-removal script subprocess returned error exit status 1. "
       "Nothing was removed"},
      {"left half-way", "half-installed",
       "dpkg could not remove the package: dpkg: error processing package tolvern (--purge): "
       "installed tolvern package pre-removal script subprocess returned error exit status 1. "
       "dpkg lists it as half-installed; 'apt-get purge tolvern' finishes the removal"},
  };
  // Both cases fail with the same dpkg output, and the state the package is left in decides the
  // ending of the message. The expected text joins the error line with its indented continuation
  // and drops the summary that follows.
  for (const Case& c : cases) {
    // The previous round left the package in its own end state, so the status is set back to
    // installed first.
    dpkg_->setStatus("installed");
    dpkg_->failPurge(
        "dpkg: error processing package tolvern (--purge):\n"
        " installed tolvern package pre-removal script subprocess returned error exit status 1\n"
        "Errors were encountered while processing:\n"
        " tolvern\n",
        c.statusAfter);
    // A new watch for each round, so that last() cannot return the message of the run before.
    ProgressWatch progress;
    std::map<std::string, std::string> before = system();
    RunResult result = runTool(standardArgs(), validForm());
    EXPECT_EQ(result.exitStatus(), 1) << c.name << ": " << result.err;
    EXPECT_EQ(progress.last(), c.outcome) << c.name;
    EXPECT_EQ(changes(before, system()), "") << c.name;  // the stand-in removed nothing
    EXPECT_EQ(recorded("script"), "") << c.name;
  }
}

TEST_F(DpkgInstallationTest, WhenDpkgCannotBeAskedNothingIsRemoved) {
  // A failed query is not the same answer as "not installed". Taking it for that would let the
  // list delete files that dpkg may own, so the tool has to stop.
  dpkg_->failQueries("dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7");
  ProgressWatch progress;
  std::map<std::string, std::string> before = system();
  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 1) << result.err;
  EXPECT_EQ(changes(before, system()), "");
  EXPECT_EQ(recorded("launchctl"), "");
  EXPECT_EQ(progress.last(),
            "Cannot tell whether Tolvern was installed as a Debian package (dpkg-query failed: "
            "dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 7); nothing was "
            "removed");
}

// Where dpkg is but did not install the product, or no longer lists it,
// the list removes it as before, and dpkg is never asked to purge.
struct UnownedCase {
  // Also used as the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* status;
  const char* owners;
};
// GoogleTest finds this through the type's namespace and uses it to print the parameter; without
// it a failure would show the struct as raw bytes.
void PrintTo(const UnownedCase& c, std::ostream* out) { *out << c.name; }

class UnownedInstallationTest : public UninstallToolTest,
                                public ::testing::WithParamInterface<UnownedCase> {};

// The cases are no record at all, a package of which only the configuration is left, and an
// installed package while the tool belongs to another one. The last shows that the installed
// status alone does not lead to a purge.
INSTANTIATE_TEST_SUITE_P(
    DpkgAnswers, UnownedInstallationTest,
    ::testing::Values(UnownedCase{"UnknownToDpkg", "", ""},
                      UnownedCase{"OnlyItsConfigurationInDpkg", "config-files", ""},
                      UnownedCase{"TheToolNotThePackages", "installed",
                                  "other: /usr/sbin/TolvernTool"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(UnownedInstallationTest, IsRemovedByTheList) {
  DpkgStandIn dpkg(root_);
  dpkg.setStatus(GetParam().status);
  dpkg.setOwners(GetParam().owners);
  std::map<std::string, std::string> before = system();
  RunResult result = runTool(standardArgs(), validForm());
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  std::map<std::string, std::string> expected;
  for (const auto& [path, description] : before)
    if (!removedByTheList(path, false)) expected[path] = description;
  dropEmptiedFolders(&expected);
  EXPECT_EQ(changes(expected, system()), "");
  EXPECT_NE(recorded("launchctl").find("unload -w"), std::string::npos);
  EXPECT_EQ(recorded("script"), "ran\n");
  // dpkg was asked about ownership, and the answer led to the list.
  EXPECT_NE(dpkg.calls().find("dpkg-query"), std::string::npos);
  EXPECT_EQ(dpkg.calls().find("--purge"), std::string::npos) << dpkg.calls();
}

// ---- The whole installation, laid out by the install rules ----

// What a Debian system has before the product comes: the shared folders the
// install rules and the service fill, and files of others in them.
const char* const kSystemFolders[] = {
    "/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/lib/systemd/system",
    "/usr/share/applications", "/usr/share/icons/hicolor/scalable/apps", "/usr/share/man/man1", "/usr/share/man/man8", "/usr/share/doc",
    "/usr/share/dbus-1/system.d", "/usr/share/polkit-1/actions",
    "/usr/share/bash-completion/completions", "/etc/systemd/system/multi-user.target.wants",
    "/var/lib", "/var/log", "/run",
};
// Neighbours of the product's files in the shared folders: removing a whole folder instead of the
// product's own entry would show one of them as gone.
const char* const kSystemFiles[] = {
    "/etc/passwd",
    "/usr/bin/other-tool",
    "/usr/share/applications/other.desktop",
    "/usr/share/man/man1/other.1.gz",
    "/usr/share/bash-completion/completions/other",
    "/usr/lib/systemd/system/other.service",
    "/usr/share/polkit-1/actions/org.freedesktop.other.policy",
    "/etc/systemd/system/multi-user.target.wants/other.service",
    "/var/lib/other/state",
    "/var/log/syslog",
    "/run/other.pid",
};

struct InstallationCase {
  const char* name;
  bool mergedUsr;   // /lib links to usr/lib and /var/run to /run, as on Debian 12
  bool removeData;  // -a
};

class InstalledSystemTest : public TemporarySystemTest,
                            public ::testing::WithParamInterface<InstallationCase> {
 protected:
  void SetUp() override {
    TemporarySystemTest::SetUp();
    if (IsSkipped()) return;
    // Comes before the links below: /usr/lib, /run and /var have to exist for them.
    for (const char* folder : kSystemFolders) root_.makeDirs(folder);
    for (const char* file : kSystemFiles) root_.writeFile(file, "other");
    if (GetParam().mergedUsr) {
      // The targets are relative so that they stay inside the temporary root: from /lib, "usr/lib"
      // leads to the root's own usr/lib, and "../run" from /var/run to its run. Absolute targets
      // would lead to the folders of the machine running the test.
      ASSERT_EQ(symlink("usr/lib", root_.at("/lib").c_str()), 0);
      ASSERT_EQ(symlink("../run", root_.at("/var/run").c_str()), 0);
    } else {
      root_.makeDirs("/lib/systemd/system");
      root_.makeDirs("/var/run");
    }
    // The service switch's view of the system's maintenance: systemd (the
    // recording stand-in) and anacron's cron file.
    root_.writeFile("/bin/systemctl",
                    "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/var/record/systemctl\"\n", 0755);
    // Present before the test's first snapshot, so its return after the uninstall is part of the
    // comparison.
    root_.writeFile("/etc/cron.d/anacron", "30 7 * * * root anacron\n");
  }

  // Everything an installation of the package ends up with: its files (the
  // install rules), what its postinst lays out and TolvernTool installs,
  // the service switched on, the run-time state and the jobs' logs.
  void install() {
    runInstallRules("");
    // A failed assertion in a helper ends that helper alone; going on would pile up errors about
    // files that were not installed.
    if (HasFatalFailure()) return;
    // As postinst does, but with links inside the root: one pointing at the
    // real /usr/share/tolvern would leave it.
    for (const char* folder : {"/Library/Application Support/Tolvern", "/Library/PreferencePanes",
                               "/Library/LaunchDaemons", "/Library/Preferences/ByHost",
                               "/System/Library/LaunchDaemons"})
      root_.makeDirs(folder);
    link(root_.at("/usr/share/tolvern/Tolvern.prefPane"), "/Library/PreferencePanes/Tolvern.prefPane");
    link("/usr/libexec/tolvern/macosx", "/Library/Application Support/Tolvern/macosx");
    for (const char* period : {"daily", "weekly", "monthly"}) {
      std::string name = std::string("com.apple.periodic-") + period + ".plist";
      copy("/usr/share/tolvern/LaunchDaemons/" + name, "/System/Library/LaunchDaemons/" + name);
    }
    // Besides installing the tool, this step is what has to store a configuration: the test counts
    // the configuration files when it runs without -a.
    run({root_.at("/usr/bin/tolvernctl"), "--no-ask", "--tool", root_.at("/usr/sbin/TolvernTool"),
         "install"});
    ASSERT_TRUE(root_.exists("/Library/Application Support/TolvernTool"));

    // tolvernctl service on: the daemon's description loaded, the system's
    // jobs unloaded (their cron file parked), the unit enabled.
    std::string launchctl = root_.at("/usr/libexec/tolvern/launchctl");
    // The daemon's job is loaded before the periodic ones are unloaded, which leaves the unit
    // written and the cron file parked.
    run({launchctl, "load", "-w", root_.at("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist")});
    for (const char* period : {"daily", "weekly", "monthly"})
      run({launchctl, "unload", "-w",
           root_.at(std::string("/System/Library/LaunchDaemons/com.apple.periodic-") + period +
                    ".plist")});
    // If the service had not really been switched on, the final comparison could pass without the
    // uninstall having had anything to undo.
    ASSERT_TRUE(root_.exists("/etc/systemd/system/tolvernd.service"));
    ASSERT_TRUE(root_.exists("/var/lib/tolvern/parked.plist"));
    ASSERT_FALSE(root_.exists("/etc/cron.d/anacron"));
    link("/etc/systemd/system/tolvernd.service",
         "/etc/systemd/system/multi-user.target.wants/tolvernd.service");

    // The daemon's PID file and the run lock (the daemon is gone), a
    // temporary a write cut short left, the built-in jobs' logs.
    root_.writeFile("/var/run/tolvernd.pid", "4242\n");
    root_.makeDirs("/var/run/tolverntool");
    root_.writeFile("/Library/LaunchDaemons/.com.orvane.tolvern.launchd.plist.tmp-abc123", "cut");
    root_.writeFile("/var/log/daily.out", "daily");
    root_.writeFile("/var/log/fixperms.out", "fixperms");
  }

  // The target is stored as given and just the link's own place is moved into the root, so a
  // caller that wants the target inside the root passes it through at().
  void link(const std::string& target, const std::string& fixed) {
    ASSERT_EQ(symlink(target.c_str(), root_.at(fixed).c_str()), 0) << fixed;
  }
  void copy(const std::string& fromFixed, const std::string& toFixed) {
    run({"/bin/cp", root_.at(fromFixed), root_.at(toFixed)});
  }
  // A failure here is fatal for this helper alone. It stays visible through HasFatalFailure(),
  // which the test checks once install() returns.
  void run(std::vector<std::string> argv) {
    RunOptions options;
    options.argv = argv;
    RunResult result = testing::runProcess(options);
    ASSERT_EQ(result.exitStatus(), 0) << argv[0] << " " << argv.back() << ": " << result.out
                                      << result.err;
  }
};

// Both folder layouts are combined with and without -a.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InstalledSystemTest,
    ::testing::Values(InstallationCase{"MergedUsrWithData", true, true},
                      InstallationCase{"MergedUsrWithoutData", true, false},
                      InstallationCase{"SeparateFoldersWithData", false, true},
                      InstallationCase{"SeparateFoldersWithoutData", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's data: the stored configuration and the jobs' logs.
bool isUserData(const std::string& path) {
  // The configuration's file name contains an identifier that the test does not know in advance,
  // so it is matched by its beginning. This takes in a lock file beside it as well.
  return path.rfind("/Library/Preferences/ByHost/com.orvane.TolvernTool.", 0) == 0 ||
         path == "/var/log/daily.out" || path == "/var/log/fixperms.out";
}

TEST_P(InstalledSystemTest, LeavesTheSystemAsItWasBeforeTheInstallation) {
  // Taken after SetUp has laid out the bare system and before the installation. This is the state
  // that a complete removal has to return to.
  std::map<std::string, std::string> pristine = system();
  install();
  if (HasFatalFailure()) return;
  // Kept for the run without -a: the names and contents of the user's files are known only once
  // the installation has made them.
  std::map<std::string, std::string> installed = system();

  std::vector<std::string> args = standardArgs();
  if (GetParam().removeData) args.push_back("-a");
  RunResult result = runTool(args, validForm());
  EXPECT_EQ(result.exitStatus(), 0) << result.err;

  // Without -a the data stays, with the folders that hold it.
  std::map<std::string, std::string> expected = pristine;
  if (!GetParam().removeData) {
    // Counts the configuration files and not the logs, which the test writes itself. Without this,
    // an installation that stored no configuration would pass unnoticed.
    size_t kept = 0;
    for (const auto& [path, description] : installed) {
      if (!isUserData(path)) continue;
      expected[path] = description;
      kept += path.find("com.orvane.TolvernTool.") != std::string::npos;
    }
    EXPECT_GE(kept, 1u) << "TolvernTool stored no configuration";
    // The installation made these folders, so the pristine snapshot does not have them; they stay
    // because they hold the configuration. /var/log needs no such entry, as it was there before.
    for (const char* folder : {"/Library", "/Library/Preferences", "/Library/Preferences/ByHost"})
      expected[folder] = installed[folder];
  }
  EXPECT_EQ(changes(expected, system()), "");
  // The system's maintenance is back as it was.
  EXPECT_EQ(root_.readFile("/etc/cron.d/anacron"), "30 7 * * * root anacron\n");
  EXPECT_NE(recorded("systemctl").find("disable tolvernd.service"), std::string::npos);
}

}  // namespace
}  // namespace tolvern
