// Drives the real uninstaller window on Qt's offscreen platform: a fake
// authorization, a fixture "UninstallTool" script in a bundle inside a
// temporary root, and a private bus for the progress notifications; and, as
// root, the real UninstallTool with a real authorization against stand-ins
// for dpkg.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "testsupport/dpkg_stand_in.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"
#include "uninstaller/uninstall_controller.h"
#include "uninstaller/uninstaller_window.h"

namespace tolvern {
namespace {

using testing::PrivateBus;
using testing::TempRoot;

// A path inside each test's temporary root; Harness joins the two, so the machine's own /opt is
// not touched.
constexpr const char* kBundle = "/opt/bundle/TolvernUninstaller.app";

// Records the tool's arguments and standard input beside itself, waits
// while a "hold" FIFO exists until the test writes to it, and exits with
// the status in "status".
constexpr const char* kFixtureTool = R"SH(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/args.tmp" && mv "$dir/args.tmp" "$dir/args"
cat > "$dir/stdin"
if [ -p "$dir/hold" ]; then timeout 30 sh -c 'read x < "$1"' sh "$dir/hold"; fi
exit "$(cat "$dir/status")"
)SH";

// Answers as `grant` says and counts the calls, so a test can tell how often the user would have
// been asked and whether the right was given back. A test may also set `held` directly to start
// with a right already granted.
struct FakeAuthorization : UninstallAuthorization {
  bool grant = true;
  bool held = false;
  int asked = 0;
  int revoked = 0;
  bool authorized() const override { return held; }
  bool preauthorize() override {
    ++asked;
    held = grant;
    return grant;
  }
  bool externalForm(AuthorizationExternalForm* form) const override {
    if (!held) return false;
    // Bytes 1, 2, 3 and so on make a shifted or shortened form show up when the tool's input is
    // compared with expectedForm().
    for (size_t i = 0; i < sizeof form->bytes; ++i) form->bytes[i] = static_cast<unsigned char>(i + 1);
    return true;
  }
  void revokeAuthorization() override {
    ++revoked;
    held = false;
  }
};

// One call of the controller's alert function, recorded instead of shown. Its fourth argument is
// not kept.
struct Alert {
  QString title, text, informative;
};

// What the fixture bundle holds.
struct BundlePieces {
  bool tool = true, plist = true, script = true;
  std::string toolText = kFixtureTool;
  /// The built UninstallTool in place of the fixture, and a real
  /// authorization (minted as root) in place of the fake.
  bool realTool = false;
};

// One uninstaller on its own temporary root and bus.
struct Harness {
  // Members are destroyed in reverse order: the window goes first, then the controller whose
  // outlets point into it, then the bus and the files.
  TempRoot root;
  std::unique_ptr<PrivateBus> bus;
  // Owned by the controller. It stays null with the real tool, so those tests must not use it.
  FakeAuthorization* authorization = nullptr;
  std::unique_ptr<UninstallController> controller;
  std::unique_ptr<UninstallerWindow> window;
  std::vector<Alert> alerts;
  int terminated = 0;

  // The bus is exported and the bundle filled before the controller is made, so both are in place
  // when awakeFromNib() runs.
  explicit Harness(BundlePieces pieces = {}) {
    root.makeDirs("/bus");
    bus = std::make_unique<PrivateBus>(root.at("/bus"));
    bus->exportAsSystemBus();
    root.makeDirs(std::string(kBundle) + "/Resources");
    if (pieces.realTool) {
      std::ifstream built(testing::builtProgram("TolvernUninstaller.app/UninstallTool"),
                          std::ios::binary);
      std::string binary((std::istreambuf_iterator<char>(built)), std::istreambuf_iterator<char>());
      at("UninstallTool", binary, 0755);
    } else if (pieces.tool) {
      at("UninstallTool", pieces.toolText, 0755);
    }
    if (pieces.plist) at("Resources/uninstall.plist", "<plist/>", 0644);
    if (pieces.script) at("Resources/Tolvern.post_uninstall", "#!/bin/sh\n", 0755);
    // The fixture exits with this number; a test that wants another result overwrites the file
    // before it clicks.
    at("status", "0\n", 0644);
    std::unique_ptr<UninstallAuthorization> granting;
    if (pieces.realTool) {
      granting = std::make_unique<AuthorizerAuthorization>(kUninstallRightName);
    } else {
      auto fake = std::make_unique<FakeAuthorization>();
      authorization = fake.get();
      granting = std::move(fake);
    }
    // Termination is just counted, so the test process lives on and can check that it was
    // requested exactly once, or not at all.
    controller = std::make_unique<UninstallController>(
        std::move(granting), Bundle(root.at(kBundle)), [this] { ++terminated; });
    controller->setAlertFunction(
        [this](const QString& title, const QString& text, const QString& informative, bool) {
          alerts.push_back({title, text, informative});
        });
    window = std::make_unique<UninstallerWindow>();
    window->connectTo(*controller);
    controller->awakeFromNib();
  }

  void at(const std::string& name, const std::string& content, mode_t mode) const {
    root.writeFile(std::string(kBundle) + "/" + name, content, mode);
    // Sets the exact mode, whatever the umask took away when the file was created.
    chmod(path(name).c_str(), mode);
  }
  std::string path(const std::string& name) const {
    return root.at(std::string(kBundle) + "/" + name);
  }
  std::string read(const std::string& name) const {
    return root.readFile(std::string(kBundle) + "/" + name);
  }
  // The fixture writes args.tmp and renames it, so once "args" exists it is complete. Its standard
  // input may not have been read yet at that point.
  bool toolStarted() const { return access(path("args").c_str(), F_OK) == 0; }

  // Makes the tool wait for release() before it exits.
  void hold() { QVERIFY(mkfifo(path("hold").c_str(), 0600) == 0); }
  // Opening the FIFO succeeds only once the tool waits on it.
  void release() {
    // Without a reader the non-blocking open fails at once, so it is retried 500 times, 20 ms
    // apart: about 10 seconds, well within the fixture's own 30 second limit. qWait() keeps the
    // window's events running meanwhile.
    for (int tries = 0; tries < 500; ++tries) {
      int fd = open(path("hold").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        (void)!write(fd, "\n", 1);
        close(fd);
        return;
      }
      QTest::qWait(20);
    }
    QFAIL("the tool never waited on its FIFO");
  }

  QLabel* status() const { return window->sheet->statusField; }
  QProgressBar* bar() const { return window->sheet->progressBar; }
  QPushButton* okButton() const { return window->sheet->OKButton; }
};

// A notification from another user's process, which stays connected until
// the object goes so the bus can tell who sent it.
class ForeignPoster {
 public:
  // Starts the poster program as `user`, with pipes as its standard input and output, and returns
  // once it has reported "posted" or closed its output. Check posted() before relying on it: a
  // failed pipe, fork or exec shows up only there.
  ForeignPoster(const testing::TestUser& user, const char* percent, const char* message) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2() copies below
    // lose the flag and survive. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = testing::builtProgram("uninstall_progress_poster");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Groups first, then gid, then uid: after setuid() the process would no longer have the
      // right to change the other two.
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
      execl(program.c_str(), program.c_str(), percent, message, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops the child's ends. If it kept the write end of `out`, the read below would
    // hang when the child dies without a word.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char buffer[16] = {};
    // Blocks until the child reports. End of file gives 0 and so false, and the zeroed buffer,
    // read one byte short, stays terminated.
    posted_ = pid_ > 0 && ::read(out[0], buffer, sizeof buffer - 1) > 0 &&
              std::string(buffer) == "posted\n";
    close(out[0]);
  }
  ~ForeignPoster() {
    // The input is closed before the wait; in the other order waitpid() could block on a child
    // that is itself waiting for its input to end.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool posted() const { return posted_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool posted_ = false;
};

// The sender is whoever runs the test, so callers make sure first that this is root.
bool postAsRoot(DistributedNotificationCenter& center, const Value& percent, const char* message) {
  Dictionary info{{"Percent", percent}, {"Message", Value(message)}};
  return center.postNotificationName(kUninstallProgressNotification, &info);
}

// The fixture prints one argument per line. With both files that is -p, the list's path, -s and
// the script's path. Without the script the text ends after -s, and without the list just -p is
// left, even when the script is there.
QString expectedArguments(const Harness& h, bool plist, bool script) {
  QString text = "-p\n";
  if (plist) text += QString::fromStdString(h.path("Resources/uninstall.plist")) + "\n-s\n";
  if (plist && script) text += QString::fromStdString(h.path("Resources/Tolvern.post_uninstall")) + "\n";
  return text;
}

// The 32 bytes FakeAuthorization puts in its form, as the fixture saved them from its standard
// input.
std::string expectedForm() {
  std::string form;
  for (int i = 1; i <= 32; ++i) form += char(i);
  return form;
}

}  // namespace

// Qt Test runs each private slot as a test of its own. A slot ending in _data supplies the rows
// for the slot of the same name, which then runs once per row.
class UninstallerWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedAuthorizationLeavesTheWindowUsable();
  void outcomeOfTheTool_data();
  void outcomeOfTheTool();
  void progressFromRootOnly();
  void missingResourcesShortenTheArguments_data();
  void missingResourcesShortenTheArguments();
  void missingOrUnlaunchableTool_data();
  void missingOrUnlaunchableTool();
  void cancelQuitsAfterRevoking();
  void noteIsARealAlert();
  void dpkgRemovalIsShown_data();
  void dpkgRemovalIsShown();
};

void UninstallerWindowTest::refusedAuthorizationLeavesTheWindowUsable() {
  Harness h;
  h.authorization->grant = false;
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QCOMPARE(h.authorization->asked, 1);
  // Just the note that comes before the password; the refusal itself adds no second alert.
  QCOMPARE(h.alerts.size(), size_t(1));
  QCOMPARE(h.alerts[0].title, QString("Uninstall Tolvern"));
  QCOMPARE(h.alerts[0].informative,
           QString("The system asks for it next, once: the password of an administrator of "
                   "this computer."));
  // Gives a tool started by mistake the time to leave its "args" file.
  QTest::qWait(200);
  QVERIFY(!h.toolStarted());
  QVERIFY(!h.window->sheet->isVisible());
  QVERIFY(h.window->isVisible());
  QVERIFY(h.window->uninstallButton->isEnabled());
  QCOMPARE(h.terminated, 0);

  // A second try asks again, and a grant then starts the tool.
  h.authorization->grant = true;
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QCOMPARE(h.authorization->asked, 2);
  // Waits for the tool to end, so it does not outlive the harness and its files.
  QTRY_VERIFY_WITH_TIMEOUT(h.okButton()->isEnabled(), 10000);
}

void UninstallerWindowTest::outcomeOfTheTool_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("outcome");
  // Status 20 is reported as a cancellation and 0 as success; the row with 1 covers a failure,
  // whose text carries the number.
  QTest::newRow("cancelled") << 20 << "Uninstall cancelled";
  QTest::newRow("failed") << 1 << "Uninstall failed (exit status 1)";
  QTest::newRow("complete") << 0 << "Uninstall complete";
}

void UninstallerWindowTest::outcomeOfTheTool() {
  QFETCH(int, status);
  QFETCH(QString, outcome);
  Harness h;
  h.at("status", std::to_string(status) + "\n", 0644);
  // Holds the tool back, so the checks of the running state below cannot race with its exit.
  h.hold();
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  // Running: the sheet is up, the bar indeterminate, OK not yet usable.
  QVERIFY(h.window->sheet->isVisible());
  QCOMPARE(h.status()->text(), QString("Starting uninstall"));
  // QProgressBar shows a busy indicator when its minimum and maximum are both 0.
  QCOMPARE(h.bar()->maximum(), 0);
  QVERIFY(!h.okButton()->isEnabled());
  QVERIFY(!h.window->uninstallButton->isEnabled());
  QVERIFY(!h.window->cancelButton->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(h.toolStarted(), 10000);
  h.release();

  QTRY_VERIFY_WITH_TIMEOUT(h.okButton()->isEnabled(), 10000);
  QCOMPARE(h.status()->text(), outcome);
  // The range is back to 0 to 100 and the bar is full for all three outcomes, failure and
  // cancellation included.
  QCOMPARE(h.bar()->maximum(), 100);
  QCOMPARE(h.bar()->value(), 100);
  QCOMPARE(QString::fromStdString(h.read("args")), expectedArguments(h, true, true));
  QCOMPARE(h.read("stdin"), expectedForm());

  QTest::mouseClick(h.okButton(), Qt::LeftButton);
  QVERIFY(!h.window->sheet->isVisible());
  // OK gives the right back and asks for termination, each exactly once.
  QCOMPARE(h.authorization->revoked, 1);
  QCOMPARE(h.terminated, 1);
}

void UninstallerWindowTest::progressFromRootOnly() {
  std::optional<testing::TestUser> user = testing::testUser();
  // Root is needed twice: to post as the accepted sender and to start a process under the test
  // account.
  if (geteuid() != 0 || !user) QSKIP("needs root and the test account");
  Harness h;
  h.hold();
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.toolStarted(), 10000);
  // Attached once the tool is up, so it records each value the bar takes from the posts, even one
  // that is overwritten at once.
  QSignalSpy values(h.bar(), &QProgressBar::valueChanged);

  RunLoop loop;
  DistributedNotificationCenter center(loop);
  const char* message = "Removing /usr/libexec/tolvern/launchctl  (step 2 of 9)";
  QVERIFY(postAsRoot(center, Value(42), message));
  QTRY_COMPARE_WITH_TIMEOUT(h.bar()->value(), 42, 10000);
  // The first percentage also ends the busy state, in which the maximum was 0.
  QCOMPARE(h.bar()->maximum(), 100);
  QCOMPARE(h.status()->text(), QString(message));

  // Another user's post is ignored; a later root post shows it was seen.
  {
    // The scope keeps the foreign sender connected until the root post behind it has been shown,
    // so its message cannot be dropped merely because the sender has gone.
    ForeignPoster forged(*user, "7", "Uninstall complete");
    QVERIFY(forged.posted());
    QVERIFY(postAsRoot(center, Value(43.4), "after"));
    QTRY_COMPARE_WITH_TIMEOUT(h.status()->text(), QString("after"), 10000);
  }
  // A fractional percentage ends up as a whole number: 43.4 is shown as 43.
  QCOMPARE(h.bar()->value(), 43);
  // Looks through the whole history, since a 7 shown for a moment would no longer be visible in
  // the final value.
  for (const QList<QVariant>& change : values) QVERIFY(change.at(0).toInt() != 7);

  // A post without a number or a text leaves that part as it was.
  Dictionary onlyText{{"Message", Value("only text")}};
  QVERIFY(center.postNotificationName(kUninstallProgressNotification, &onlyText));
  QTRY_COMPARE_WITH_TIMEOUT(h.status()->text(), QString("only text"), 10000);
  QCOMPARE(h.bar()->value(), 43);

  // The outcome comes with the tool's last word, root's.
  h.release();
  QTRY_VERIFY_WITH_TIMEOUT(h.okButton()->isEnabled(), 10000);
  QCOMPARE(h.bar()->value(), 100);
  // The last message stays, on a line below the outcome.
  QCOMPARE(h.status()->text(), QString("Uninstall complete\nonly text"));
  // Nothing moves the bar once the tool has ended.
  QVERIFY(postAsRoot(center, Value(50), "late"));
  // Time for the late post to arrive; without the wait the checks would pass before it could do
  // harm.
  QTest::qWait(300);
  QCOMPARE(h.bar()->value(), 100);
  QCOMPARE(h.status()->text(), QString("Uninstall complete\nonly text"));
}

void UninstallerWindowTest::missingResourcesShortenTheArguments_data() {
  QTest::addColumn<bool>("plist");
  QTest::addColumn<bool>("script");
  // The script exists here, yet the expected arguments are -p alone, because the script is passed
  // only after a list.
  QTest::newRow("no list") << false << true;
  QTest::newRow("no script") << true << false;
  QTest::newRow("neither") << false << false;
}

void UninstallerWindowTest::missingResourcesShortenTheArguments() {
  QFETCH(bool, plist);
  QFETCH(bool, script);
  BundlePieces pieces;
  pieces.plist = plist;
  pieces.script = script;
  Harness h(pieces);
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.okButton()->isEnabled(), 10000);
  QCOMPARE(QString::fromStdString(h.read("args")), expectedArguments(h, plist, script));
}

void UninstallerWindowTest::missingOrUnlaunchableTool_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<QString>("text");
  QTest::newRow("missing") << false << "The uninstall tool is missing.";
  QTest::newRow("unlaunchable") << true << "The uninstall tool could not be started.";
}

void UninstallerWindowTest::missingOrUnlaunchableTool() {
  QFETCH(bool, present);
  QFETCH(QString, text);
  BundlePieces pieces;
  pieces.tool = present;
  // The file exists and is executable, but its interpreter does not exist, so starting it fails.
  // In the "missing" row the text is unused, as no tool is written.
  pieces.toolText = "#!/nonexistent/interpreter\n";
  Harness h(pieces);
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QVERIFY(!h.alerts.empty());
  // The last alert is the one that counts: when the tool is present, the note about the password
  // comes before it.
  QCOMPARE(h.alerts.back().text, text);
  QVERIFY(!h.window->sheet->isVisible());
  QVERIFY(h.window->uninstallButton->isEnabled());
  QVERIFY(!h.controller->toolRunning());
  // Without a tool nothing is asked for; with one the grant is kept, and a
  // second try does not ask again.
  QCOMPARE(h.authorization->asked, present ? 1 : 0);
  if (present) {
    QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
    QCOMPARE(h.authorization->asked, 1);
    QCOMPARE(h.alerts.back().text, text);
  }
  QCOMPARE(h.terminated, 0);
}

void UninstallerWindowTest::cancelQuitsAfterRevoking() {
  Harness h;
  // Stands for a grant from an earlier attempt, so that giving it back can be observed.
  h.authorization->held = true;
  QTest::mouseClick(h.window->cancelButton, Qt::LeftButton);
  QCOMPARE(h.authorization->revoked, 1);
  QVERIFY(!h.authorization->held);
  QCOMPARE(h.terminated, 1);
  QVERIFY(!h.toolStarted());
}

void UninstallerWindowTest::noteIsARealAlert() {
  Harness h;
  h.controller->setAlertFunction({});
  h.controller.reset();  // rebuilt below with the default alert
  auto fake = std::make_unique<FakeAuthorization>();
  // With a refusal the click ends after the alert and no tool is started.
  fake->grant = false;
  FakeAuthorization* authorization = fake.get();
  UninstallController controller(std::move(fake), Bundle(h.root.at(kBundle)), [] {});
  UninstallerWindow window;
  window.connectTo(controller);
  controller.awakeFromNib();

  QString title, text, informative;
  int buttons = 0;
  // The click below does not return while the alert is open, so whatever closes the alert must
  // already be scheduled. The timer keeps firing inside the alert's own loop.
  QTimer finder;
  finder.setInterval(20);
  QObject::connect(&finder, &QTimer::timeout, [&] {
    // The alert runs its own loop; find it and press its only button.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    // Stopped first, so it cannot fire again while the box closes. The texts are copied before the
    // click, as the box may be gone after it.
    finder.stop();
    title = box->windowTitle();
    text = box->text();
    informative = box->informativeText();
    buttons = int(box->buttons().size());
    box->button(QMessageBox::Ok)->click();
  });
  finder.start();
  QTest::mouseClick(window.uninstallButton, Qt::LeftButton);
  // Its title, its heading and its text each say something of their own,
  // and the password is asked for once.
  QCOMPARE(title, QString("Uninstall Tolvern"));
  QCOMPARE(text, QString("An administrator's password is needed"));
  QVERIFY(title != text && text != informative);
  QCOMPARE(buttons, 1);
  QVERIFY(informative.contains("asks for it next, once"));
  QVERIFY(!informative.contains("twice"));
  // The pointer is still valid here: the controller that owns the fake lives until the end of the
  // test.
  QCOMPARE(authorization->asked, 1);
}

// The kernel's short name for the process, which the expected "locked" message quotes. An
// unreadable entry gives an empty string.
std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void UninstallerWindowTest::dpkgRemovalIsShown_data() {
  QTest::addColumn<bool>("locked");
  QTest::newRow("purged") << false;
  QTest::newRow("database locked") << true;
}

// An installation dpkg made, uninstalled from the window with the real
// tool: the sheet follows dpkg's lines and ends saying what was done, or
// why nothing was.
void UninstallerWindowTest::dpkgRemovalIsShown() {
  QFETCH(bool, locked);
  // The harness uses the real authorization here, which is minted as root.
  if (geteuid() != 0) QSKIP("the real UninstallTool removes as root");
  BundlePieces pieces;
  pieces.realTool = true;
  Harness h(pieces);
  testing::DpkgStandIn dpkg(h.root);
  h.root.writeFile("/usr/sbin/TolvernTool", "tool");
  // The bundle's folder belongs to the package too, so the tool is started from files that are
  // themselves part of what is being removed.
  dpkg.installPackage({"/usr/sbin/TolvernTool", "/opt/bundle"});
  std::unique_ptr<testing::HeldLock> apt;
  if (locked) {
    // Held through a pointer declared outside the branch, so the lock lasts to the end of the test
    // and its process can still be named in the expected message.
    apt = std::make_unique<testing::HeldLock>(h.root, "/var/lib/dpkg/lock-frontend");
    QVERIFY(apt->pid() > 0);
  } else {
    // Stops the purge midway; otherwise the "Removing" line could be replaced before the test sees
    // it.
    QVERIFY(dpkg.holdPurge());
  }
  QTest::mouseClick(h.window->uninstallButton, Qt::LeftButton);
  QVERIFY(h.window->sheet->isVisible());

  if (!locked) {
    // While dpkg removes the package, its line is the sheet's.
    QTRY_COMPARE_WITH_TIMEOUT(h.status()->text(), QString("Removing tolvern (2.1.1) ..."), 20000);
    // A maximum of 100 shows that the bar has left its busy state, and a value above 5 that it has
    // moved on from the start.
    QVERIFY(h.bar()->maximum() == 100 && h.bar()->value() > 5);
    QVERIFY(!h.okButton()->isEnabled());
    QVERIFY(dpkg.releasePurge());
  }
  QTRY_VERIFY_WITH_TIMEOUT(h.okButton()->isEnabled(), 20000);
  // Full in both rows: the bar shows that the run is over, and the text says how it went.
  QCOMPARE(h.bar()->value(), 100);
  if (locked) {
    QCOMPARE(h.status()->text(),
             QString::fromStdString(
                 "Uninstall failed (exit status 1)\nAnother program is installing or removing "
                 "software (" + processName(apt->pid()) + ", process " +
                 std::to_string(apt->pid()) +
                 "), so the package database is locked. Nothing was removed: try again once it "
                 "has finished"));
    // The failed run must leave both the file and the package's record as they were.
    QVERIFY(h.root.exists("/usr/sbin/TolvernTool"));
    QCOMPARE(dpkg.status(), std::string("installed"));
  } else {
    QCOMPARE(h.status()->text(),
             QString("Uninstall complete\nTolvern has been removed, and dpkg has purged its "
                     "package. Your job list, history and logs are kept"));
    QVERIFY(!h.root.exists("/usr/sbin/TolvernTool"));
    // An empty status means the package has no record left, as after a purge.
    QCOMPARE(dpkg.status(), std::string());
  }
  // All of it shows: the sheet grew to the text.
  QVERIFY(h.status()->height() >= h.status()->heightForWidth(h.status()->width()));
  QTest::mouseClick(h.okButton(), Qt::LeftButton);
  QCOMPARE(h.terminated, 1);
}

}  // namespace tolvern

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform when it is constructed. A value
  // already set wins, so the tests can also run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // An ignored signal stays ignored across exec, so the default is restored whatever the launcher
  // had set. Writing to a pipe without a reader then ends the test run instead of returning an
  // error.
  signal(SIGPIPE, SIG_DFL);
  QApplication application(argc, argv);
  tolvern::UninstallerWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "uninstaller_window_test.moc"
