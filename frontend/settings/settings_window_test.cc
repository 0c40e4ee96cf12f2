// Drives the real settings window on Qt's offscreen platform against the
// real TolvernTool, as root, in a temporary root with a private bus that
// applies the product's bus policy: a fixture job list and history in the
// store, fixture job programs, the real tolvernctl as another front-end,
// and a recording systemctl behind the real launchctl stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QBrush>
#include <QGuiApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "daemon/tolvern_daemon.h"
#include "frontend/settings/history_panel.h"
#include "frontend/settings/job_dialog.h"
#include "frontend/settings/job_table_model.h"
#include "frontend/settings/settings_window.h"
#include "frontend/settings/text_colors.h"
#include "jobs/job_controller.h"
#include "jobs/managed_jobs.h"
#include "jobs/product_settings.h"
#include "jobs/run_journal.h"
#include "jobs/run_state.h"
#include "platform/distributed_notification_center.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/token_store.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/token_records.h"

namespace tolvern::settings {
namespace {

using testing::PrivateBus;
using testing::TempRoot;

// Prints a line, waits while the FIFO "hold" beside it exists until the
// test writes to it, then prints another.
constexpr const char* kHeldJob = R"SH(#!/bin/sh
echo "hello from the job"
dir=$(dirname "$0")
if [ -p "$dir/hold" ]; then timeout 30 sh -c 'read x < "$1"' sh "$dir/hold"; fi
echo "the job is done"
)SH";

// Logs each call; "is-enabled anacron.timer" says yes, "is-active" no.
constexpr const char* kRecordingSystemctl =
    "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/systemctl.log\"\n"
    "case \"$1\" in is-enabled) test \"$2\" = anacron.timer; exit;; "
    "is-active) exit 1;; esac\nexit 0\n";

// Builds one stored job as a dictionary. It sets no "lastRunStartDate", so a fixture job counts as
// never run: the table shows "never" as its last run.
Value job(const std::string& id, const std::string& name, const char* type, Array info,
          const std::string& program, const std::string& log) {
  Dictionary d{{"id", id},           {"name", name},
               {"Schedule Type", type}, {"pathToScript", program},
               {"arguments", Array{}}, {"logFileName", log},
               {"enabled", true},    {"waitForIdle", false},
               {"idleTime", 300},    {"runOnBattery", false}};
  // An empty `info` leaves the key out altogether instead of storing an empty array; "After wake"
  // in the fixture takes this path.
  if (!info.empty()) d.set("Schedule Info", std::move(info));
  return d;
}

// std::getline drops the newline and gives no extra empty line after a final one: "a\nb\n" yields
// "a" and "b". Callers search the result for whole lines, so a longer systemctl call that merely
// contains the wanted words does not match.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Harness {
  TempRoot root;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<QSettings> state;
  std::unique_ptr<SettingsWindow> window;
  std::string jobs;  // folder of the fixture programs and logs

  // Lays out the root before anything uses it: the policy file has to be in place before the bus
  // is started on its folder, and the store has to be written before a window loads it. The window
  // is not made here, so a test can add files of its own between construction and open().
  Harness() {
    root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root.makeDirs("/var/run");
    root.makeDirs("/bus-policy");
    std::filesystem::copy_file(
        std::string(TOLVERN_SOURCE_DIR) + "/packaging/com.orvane.Tolvern.conf",
        root.at("/bus-policy/com.orvane.Tolvern.conf"));
    root.makeDirs("/bus");
    bus = std::make_unique<PrivateBus>(root.at("/bus"),
                                       std::vector<std::string>{root.at("/bus-policy")}, false);
    bus->exportAsSystemBus();
    root.writeFile("/opt/jobs/held", kHeldJob, 0755);
    // chmod is not subject to the umask, so the script ends up executable whatever mode the file
    // was created with.
    chmod(root.at("/opt/jobs/held").c_str(), 0755);
    jobs = root.at("/opt/jobs");

    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue(kScheduledJobsKey, Value(fixtureJobs()));
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    prefs.setValue(kHistoryAutoExpireEnableKey, Value(true));
    prefs.setValue(kHistoryExpireTimeKey, Value(90));
    // Four entries, oldest first, two for each of two jobs, and two of the four begin with
    // "Starting". The history test counts on these numbers and on the times rising, since the
    // panel lists the newest first.
    prefs.setValue(kJobHistoryKey,
                   Value(Array{Dictionary{{"Date", Date{1e9}}, {"Message", "Starting job Daily clean"}},
                               Dictionary{{"Date", Date{1e9 + 5}}, {"Message", "Daily clean completed"}},
                               Dictionary{{"Date", Date{1e9 + 60}}, {"Message", "Starting job Held"}},
                               Dictionary{{"Date", Date{1e9 + 90}}, {"Message", "Held completed"}}}));
    // qFatal ends the whole test program: without a stored job list no later check would mean
    // anything.
    if (!prefs.synchronize()) qFatal("cannot write the fixture store");
    // An INI file inside the root keeps the settings of whoever runs the test out of play. The
    // object belongs to the harness and not to the window, so a second window opened in the same
    // test finds what the first one saved.
    state = std::make_unique<QSettings>(QString::fromStdString(root.at("/state.ini")),
                                        QSettings::IniFormat);
  }

  // The tests rely on this order (Daily clean is row 0) and on the count of four that open() waits
  // for. The 9 of "Weekly report" is no weekday: the table shows it as "day 9" and the dialog
  // refuses it. "Held" runs the script that can be made to wait, the others /bin/true.
  Array fixtureJobs() const {
    return Array{
        job("J-DAILY", "Daily clean", "Interval", Array{Value(1)}, "/bin/true",
            jobs + "/daily.out"),
        job("J-WEEKLY", "Weekly report", "Weekly", Array{Value(1), Value(9)}, "/bin/true",
            jobs + "/weekly.out"),
        job("J-HELD", "Held", "Monthly", Array{Value(15)}, jobs + "/held", jobs + "/held.out"),
        job("J-WAKE", "After wake", "Wake", Array{}, "/bin/true", jobs + "/wake.out"),
    };
  }

  // The window goes first, while its bus and settings still exist. Then the bus address leaves the
  // environment, so nothing later in this process looks for a bus that is gone.
  ~Harness() {
    window.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  BackendOptions options() const {
    BackendOptions o;
    o.toolPath = testing::builtProgram("TolvernTool");
    o.busAddress = bus->address();
    o.linkName = "Tolvern-settings-test";
    return o;
  }

  // The service switch as an installed system has it, switched off: the
  // real launchctl stand-in, a recording systemctl, anacron's cron file, the
  // daemon's and the periodic folders' job descriptions.
  void installServiceSwitch() {
    root.makeDirs("/usr/libexec/tolvern");
    QVERIFY(symlink(testing::builtProgram("launchctl").c_str(),
                    root.at("/usr/libexec/tolvern/launchctl").c_str()) == 0);
    root.writeFile("/bin/systemctl", kRecordingSystemctl, 0755);
    chmod(root.at("/bin/systemctl").c_str(), 0755);
    root.writeFile("/etc/cron.d/anacron", "line\n");
    root.writeFile(ComOrvaneTolvernDaemon::launchdPlistPath().substr(root.path().size()),
                   writeXmlPropertyList(Value(Dictionary{
                       {"Label", "com.orvane.tolvernd"},
                       {"ProgramArguments", Array{"/usr/sbin/TolvernTool"}},
                       {"Disabled", true}})));
    for (const std::string& path : ComOrvaneTolvernDaemon::periodicJobDescriptionPaths()) {
      std::string period = path.substr(path.rfind('-') + 1);
      period = period.substr(0, period.find('.'));
      root.writeFile(path.substr(root.path().size()),
                     writeXmlPropertyList(Value(Dictionary{
                         {"Label", "com.apple.periodic-" + period},
                         {"StandsFor", Dictionary{{"Units", Array{"anacron.timer"}},
                                                  {"CronFile", "/etc/cron.d/anacron"}}}})));
    }
  }

  // Opens the window and waits until it shows the `rows` stored jobs.
  void open(bool answerFirst = true, int rows = 4) {
    window = std::make_unique<SettingsWindow>(options(), *state);
    // The first answer, unless the test lets the window ask for real.
    if (answerFirst)
      window->setQuestion([](const QString&, const QString&, const QStringList&, int) { return 0; });
    window->show();
    window->start();
    QTRY_COMPARE_WITH_TIMEOUT(window->jobModel->rowCount(), rows, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->busy(), 20000);
  }

  // Returns the first row with that name, or -1, which tests also use to prove that a job is gone.
  // Rows shift when jobs are removed or reloaded, so callers look the row up again instead of
  // keeping it.
  int rowOf(const std::string& name) const {
    for (int r = 0; r < window->jobModel->rowCount(); ++r)
      if (window->jobModel->summary(r).name == name) return r;
    return -1;
  }
  // data() without a role asks for the display text, so the comparison is with what the table
  // shows and not with the stored value behind it.
  QString cell(int row, int column) const {
    return window->jobModel->index(row, column).data().toString();
  }

  std::string storeBytes() const { return root.readFile(storePath()); }
  // Cuts the root's own path off the front, because root.readFile() takes paths as seen from
  // inside the root. This holds as long as the store lies below the root.
  std::string storePath() const { return Preferences::domainFilePath().substr(root.path().size()); }
  // Opens the store anew for each call, apart from the window's working copy, so the tests compare
  // against what was stored and not against what the window believes.
  std::optional<Value> stored(const char* key) const {
    return Preferences(Preferences::domainFilePath()).copyValue(key);
  }
  // Searches by id because tests rename jobs. Entries that are no dictionary or have no id are
  // passed over; a missing list and an unknown id both give nullopt.
  std::optional<Value> storedJob(const std::string& id) const {
    std::optional<Value> list = stored(kScheduledJobsKey);
    if (!list || !list->isArray()) return std::nullopt;
    for (const Value& j : list->array())
      if (j.isDictionary() && j.dictionary().find("id") &&
          *j.dictionary().find("id") == Value(id))
        return j;
    return std::nullopt;
  }

  // Goes through the real Edit button and returns once the dialog is visible. The name must be
  // that of a job in the working list, which may differ from the stored one.
  void editRow(const std::string& name) {
    int row = rowOf(name);
    QVERIFY(row >= 0);
    window->selectJob(row);
    QTest::mouseClick(window->editButton, Qt::LeftButton);
    QTRY_VERIFY(window->jobDialog->isVisible());
  }

  // The real tolvernctl, another front-end, started with `args`; wait()
  // lets the window go on serving its own bus traffic meanwhile.
  struct Background {
    std::thread thread;
    std::atomic<bool> done = false;
    testing::RunResult result;
    const testing::RunResult& wait() {
      while (!done) QTest::qWait(20);
      if (thread.joinable()) thread.join();
      return result;
    }
    ~Background() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Background> startTolvernctl(std::vector<std::string> args) {
    testing::RunOptions o;
    o.argv = {testing::builtProgram("tolvernctl")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address(),
        "TOLVERN_TOOL=" + testing::builtProgram("TolvernTool")};
    auto background = std::make_unique<Background>();
    Background* b = background.get();
    b->thread = std::thread([b, o] {
      b->result = testing::runProcess(o);
      b->done = true;
    });
    return background;
  }

  // Runs the real tolvernctl with `args` to its end, which must be a success.
  void tolvernctl(std::vector<std::string> args) {
    const testing::RunResult& result = startTolvernctl(std::move(args))->wait();
    QVERIFY2(result.exitStatus() == 0, (result.out + result.err).c_str());
  }

  // Renames the job `name` in the window's dialog.
  void renameInWindow(const std::string& name, const QString& newName) {
    editRow(name);
    JobDialog* d = window->jobDialog;
    d->nameField->setText(newName);
    QTest::mouseClick(d->okButton, Qt::LeftButton);
    QTRY_VERIFY(!d->isVisible());
  }

  // Needs a change not applied yet, since otherwise the Apply button is disabled. It waits for
  // either outcome, so a failed store ends the wait at once, and the comparison after it then
  // prints the message actually shown. The last wait covers commands still queued behind the
  // store.
  void applyAndWait() {
    QVERIFY(window->applyButton->isEnabled());
    QTest::mouseClick(window->applyButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window->message().startsWith("The changes are stored") ||
                                 window->message().startsWith("The changes were not"),
                             30000);
    QCOMPARE(window->message(), QString("The changes are stored."));
    QTRY_VERIFY_WITH_TIMEOUT(!window->busy(), 20000);
  }
};

// The other end of the hold FIFO: opening it succeeds once the job waits.
void release(const std::string& fifo) {
  // A non-blocking open for writing fails while no reader has the FIFO open, so success proves
  // that the script has reached its `read`. The newline then completes that read. 500 tries, 20 ms
  // apart, give the job about ten seconds, and qWait keeps the window's events running meanwhile.
  for (int tries = 0; tries < 500; ++tries) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!write(fd, "\n", 1);
      close(fd);
      return;
    }
    QTest::qWait(20);
  }
  QFAIL("the job never waited on its FIFO");
}

// The controls a person reaches with Tab from `start` (in the focus chain
// of its window) before coming back round.
std::set<QWidget*> reachedByTab(QWidget* start) {
  // Collects the focused widget, then presses Tab on it, until one comes up a second time. It also
  // stops when nothing has the focus, as in a window that is not active, which is why callers
  // activate the window first. The limit of 200 bounds the walk.
  std::set<QWidget*> reached;
  start->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 200; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus || !reached.insert(focus).second) break;
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  return reached;
}

// The visible, enabled controls of `top` that take focus by Tab.
std::vector<QWidget*> controlsOf(QWidget* top) {
  // A widget with a focus proxy hands its focus on, so it could never be seen as focused itself.
  // findChildren also descends into child dialogs, and the comparison of windows leaves their
  // controls out.
  std::vector<QWidget*> controls;
  for (QWidget* w : top->findChildren<QWidget*>())
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
        !w->focusProxy() && w->window() == top->window())
      controls.push_back(w);
  return controls;
}

QString accessibleName(QWidget* w) {
  // Asks the accessibility interface, as a screen reader does, so a name that comes from a
  // button's text or a label's buddy counts too. A widget without an interface gives an empty name
  // and so fails the check.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// Every control of `top` has a name for a screen reader and is reached by
// Tab from `start`.
void checkKeyboardAndNames(QWidget* top, QWidget* start, const char* where) {
  // The Tab walk is done once, before the loop, and each control is then looked up in its result.
  // `where` and the class name go into the failure text, as many controls may have no object name.
  std::set<QWidget*> reached = reachedByTab(start);
  for (QWidget* w : controlsOf(top)) {
    QString what = QString("%1: %2 %3").arg(where, w->metaObject()->className(), w->objectName());
    QVERIFY2(!accessibleName(w).isEmpty(), qPrintable(what + " has no accessible name"));
    QVERIFY2(reached.count(w), qPrintable(what + " is not reached by Tab"));
  }
}

// The letters of the mnemonics ("&Apply") among `texts`, each with the
// texts that use it.
std::map<QChar, QStringList> mnemonicsOf(const QStringList& texts) {
  std::map<QChar, QStringList> letters;
  for (const QString& text : texts) {
    for (int i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '&') continue;
      if (text[i + 1] != '&') letters[text[i + 1].toLower()] << text;
      ++i;
    }
  }
  return letters;
}

// The texts of what a person sees of `top` now: its visible buttons and
// labels, and the tabs of its tab widgets.
QStringList visibleTexts(QWidget* top) {
  QStringList texts;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != top->window()) continue;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
    if (auto* t = qobject_cast<QTabWidget*>(w))
      for (int i = 0; i < t->count(); ++i) texts << t->tabText(i);
  }
  return texts;
}

void checkNoMnemonicClashes(QWidget* top, const char* where) {
  for (const auto& [letter, texts] : mnemonicsOf(visibleTexts(top)))
    QVERIFY2(texts.size() == 1, qPrintable(QString("%1: Alt+%2 is %3")
                                               .arg(where, QString(letter), texts.join(", "))));
}

// Answers the next question the window asks in its real message box: notes
// its buttons and which one Enter picks, then clicks `answer`, or presses
// Enter when `answer` is empty.
struct Asked {
  QStringList buttons;
  QString byEnter;
};
void answerNextQuestion(Asked* asked, const QString& answer) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, asked, answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    for (QAbstractButton* b : box->buttons()) asked->buttons << b->text();
    asked->byEnter = box->defaultButton() ? box->defaultButton()->text() : QString();
    if (answer.isEmpty()) {
      QTest::keyClick(box, Qt::Key_Return);
      return;
    }
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) b->click();
  });
  poll->start();
}

}  // namespace

class SettingsWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void theTableShowsTheStoredJobs();
  void anEditInTheDialogReachesTheStore();
  void addAndRemoveReachTheStore();
  void aManagedJobShowsItsFileAndIsOnlyRunOrCopied();
  void aNoticeOpensTheWindowOnItsRunAndNoticesAreSwitchedOffHere();
  void invalidInputIsRefusedAtItsField();
  void theDialogShowsEveryProblemAtOnce();
  void aJobTheToolWouldNotStartIsRefusedAndOneThatCouldNotStartShowsSo();
  void runNowStartsTheJobAndShowsItsLog();
  void aJobRunElsewhereShowsAsItsRunnerTellsAndIsNotRunAgain();
  void runningAndPausedRowsSayWhatAndSinceWhen();
  void stopEndsTheRunningJobAndTheHistorySaysSo();
  void aChangeByTolvernctlShowsUpAfterItsNotification();
  void applyStoresOnlyItsOwnChangesAndTellsOfOnesReplacedSince();
  void applyKeepsWorkingOnceTheAuthorizationHasExpired();
  void theHistoryFiltersAndItsExpiryIsStored();
  void theRunsShowOneRowEachNewestFirstWithWhatWentWrongMarked();
  void switchingTheServiceCallsTheServiceSwitching();
  void theJobsTabSaysTheServiceIsOffAndSwitchesItOn();
  void theServiceTabFollowsThePowerSourceAndTheIdleTime();
  void theReportAndRestoringTheBuiltInJobs();
  void theWindowStateIsRemembered();
  void everyControlHasANameAndIsReachedByTheKeyboard();
  void noTwoMnemonicsOfAWindowClash();
  void questionsThatLoseSomethingDefaultToCancel();
  void problemTextsReadOnALightAndADarkPalette();
  void theDialogKeepsItsHeightForEveryKindOfSchedule();
  void theWindowOpensWithinItsScreen();
  void fortyJobsAreSortedAndFiltered();
  void theColumnsFitTheirTitlesAndTextsInALargeFont();
};

void SettingsWindowTest::initTestCase() {
  // Qt Test runs initTestCase before the tests, and a skip here skips all of them.
  if (geteuid() != 0) QSKIP("needs root (the tool runs as root in its temporary root)");
}

void SettingsWindowTest::theTableShowsTheStoredJobs() {
  Harness h;
  h.open();
  struct Row {
    const char* name;
    const char* schedule;
    const char* nextDue;
  } rows[] = {
      {"Daily clean", "every day", "now"},
      {"Weekly report", "every Monday and day 9", nullptr},
      {"Held", "on day 15 of every month", "now"},
      {"After wake", "after each wake", "after the next wake"},
  };
  for (int r = 0; r < 4; ++r) {
    QCOMPARE(h.cell(r, JobTableModel::Name), QString(rows[r].name));
    QCOMPARE(h.cell(r, JobTableModel::Schedule), QString(rows[r].schedule));
    QCOMPARE(h.cell(r, JobTableModel::LastRun), QString("never"));
    if (rows[r].nextDue) QCOMPARE(h.cell(r, JobTableModel::NextDue), QString(rows[r].nextDue));
    QCOMPARE(h.window->jobModel->index(r, JobTableModel::Enabled).data(Qt::CheckStateRole).toInt(),
             int(Qt::Checked));
    QCOMPARE(h.cell(r, JobTableModel::Idle), QString("no"));
    QCOMPARE(h.cell(r, JobTableModel::Battery), QString("waits"));
  }
  QVERIFY(!h.window->hasChangesToApply());
  QVERIFY(!h.window->applyButton->isEnabled());
  // The first job is selected, and its (missing) log is what the pane shows.
  QVERIFY(h.window->logTitle->text().startsWith("Log of Daily clean: "));
  QCOMPARE(h.window->logView->toPlainText(), QString());
  QCOMPARE(h.window->logView->placeholderText(), QString("There is no log yet."));
  // A log there is shows; one that cannot be read says why.
  h.root.writeFile("/opt/jobs/weekly.out", "line one\nline two\n");
  h.window->selectJob(h.rowOf("Weekly report"));
  QCOMPARE(h.window->logView->toPlainText(), QString("line one\nline two\n"));
  h.root.makeDirs("/opt/jobs/held.out");
  h.window->selectJob(h.rowOf("Held"));
  QCOMPARE(h.window->logView->toPlainText(), QString());
  QVERIFY2(h.window->logView->placeholderText().startsWith("The log cannot be read: "),
           qPrintable(h.window->logView->placeholderText()));
}

void SettingsWindowTest::anEditInTheDialogReachesTheStore() {
  Harness h;
  h.open();
  const std::optional<Value> held = h.storedJob("J-HELD");
  h.editRow("Daily clean");
  JobDialog* d = h.window->jobDialog;
  QCOMPARE(d->nameField->text(), QString("Daily clean"));
  d->nameField->clear();
  QTest::keyClicks(d->nameField, "Nightly clean");
  d->intervalDays->setValue(3);
  d->argumentsField->setText("--all 'two words'");
  d->waitForIdle->setChecked(true);
  d->idleSeconds->setValue(900);
  QVERIFY(!d->wakeToRun->isChecked() && d->wakeToRun->isEnabled());
  d->scheduleKind->setCurrentIndex(3);  // after each wake: nothing to wake for
  QVERIFY(!d->wakeToRun->isEnabled());
  d->scheduleKind->setCurrentIndex(0);
  d->wakeToRun->setChecked(true);
  QCOMPARE(d->deadlineDays->text(), QString("None"));
  QVERIFY(!d->retryDelaySeconds->isEnabled());
  d->deadlineDays->setValue(7);
  d->timeLimitSeconds->setValue(3600);
  d->retryCount->setValue(2);
  QVERIFY(d->retryDelaySeconds->isEnabled());
  QCOMPARE(d->retryDelaySeconds->value(), 60);
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());
  QVERIFY(h.window->hasChangesToApply());
  QCOMPARE(h.cell(h.rowOf("Nightly clean"), JobTableModel::Schedule), QString("every 3 days"));
  h.applyAndWait();

  std::optional<Value> stored = h.storedJob("J-DAILY");
  QVERIFY(stored && stored->isDictionary());
  const Dictionary& job = stored->dictionary();
  QCOMPARE(*job.find("name"), Value("Nightly clean"));
  QCOMPARE(*job.find("Schedule Info"), Value(Array{Value(3)}));
  QCOMPARE(*job.find("arguments"), Value(Array{"--all", "two words"}));
  QCOMPARE(*job.find("waitForIdle"), Value(true));
  QCOMPARE(*job.find("idleTime"), Value(900));
  QCOMPARE(*job.find("wakeToRun"), Value(true));
  QCOMPARE(*job.find("deadlineDays"), Value(7));
  QCOMPARE(*job.find("timeLimit"), Value(3600));
  QCOMPARE(*job.find("retryCount"), Value(2));
  QVERIFY(!job.contains("retryDelay"));  // the default stays the default
  QCOMPARE(h.storedJob("J-HELD")->dictionary().contains("wakeToRun"), false);
  // The file itself holds it, and the other jobs are as they were.
  QVERIFY(h.storeBytes().find("<string>Nightly clean</string>") != std::string::npos);
  QCOMPARE(h.storedJob("J-HELD"), held);
  QVERIFY(!h.window->hasChangesToApply());
}

void SettingsWindowTest::addAndRemoveReachTheStore() {
  Harness h;
  h.open();
  QTest::mouseClick(h.window->addButton, Qt::LeftButton);
  JobDialog* d = h.window->jobDialog;
  QTRY_VERIFY(d->isVisible());
  d->nameField->setText("Backup");
  d->scheduleKind->setCurrentIndex(1);  // weekdays
  d->weekdayBoxes[6]->setChecked(true);
  d->programField->setText("/usr/bin/backup");
  d->logFileField->setText(QString::fromStdString(h.jobs + "/backup.out"));
  QTest::mouseClick(d->addValue, Qt::LeftButton);
  d->configValues->item(0, 0)->setText("target");
  d->configValues->item(0, 1)->setText("Target");
  d->configValues->item(0, 2)->setText("/media/backup");
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());
  // Not there yet: kept, and the window says what that means.
  QCOMPARE(h.window->message(),
           QString("“Backup”: Its program /usr/bin/backup cannot be found: No such file or "
                   "directory; the job cannot start until it is there."));

  // A duplicate is a new job of its own, never run.
  h.window->selectJob(h.rowOf("Held"));
  QTest::mouseClick(h.window->duplicateButton, Qt::LeftButton);
  QTRY_VERIFY(d->isVisible());
  QCOMPARE(d->nameField->text(), QString("Held copy"));
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());

  h.window->selectJob(h.rowOf("After wake"));
  QTest::mouseClick(h.window->removeButton, Qt::LeftButton);
  QCOMPARE(h.window->jobModel->rowCount(), 5);
  QCOMPARE(h.rowOf("After wake"), -1);
  h.applyAndWait();

  std::optional<Value> list = h.stored(kScheduledJobsKey);
  QVERIFY(list && list->isArray());
  QCOMPARE(list->array().size(), size_t(5));
  QVERIFY(!h.storedJob("J-WAKE"));
  const Dictionary& copy = list->array().back().dictionary();
  const std::optional<Value> heldJob = h.storedJob("J-HELD");
  QVERIFY(heldJob && heldJob->isDictionary());
  const Dictionary& held = heldJob->dictionary();
  QCOMPARE(*copy.find("name"), Value("Held copy"));
  QVERIFY(*copy.find("id") != *held.find("id"));
  for (const char* key : {"pathToScript", "Schedule Type", "Schedule Info", "logFileName"})
    QVERIFY2(*copy.find(key) == *held.find(key), key);
  QVERIFY(!copy.contains("lastRunStartDate") || *copy.find("lastRunStartDate") == Value(Date{0}));
  const Dictionary& added = list->array()[list->array().size() - 2].dictionary();
  QCOMPARE(*added.find("name"), Value("Backup"));
  QCOMPARE(*added.find("Schedule Type"), Value("Weekly"));
  QCOMPARE(*added.find("Schedule Info"), Value(Array{Value(6)}));
  QCOMPARE(*added.find("JobVarValues"),
           Value(Dictionary{{"target", Dictionary{{"varString", "/media/backup"},
                                                  {"description", "Target"}}}}));
  QCOMPARE(added.find("id")->string().size(), size_t(36));
}

// A job of configuration management (/etc/tolvern/jobs.d) shows as
// managed, with its file in the row's tip; Edit, Remove and its Enabled box
// are not offered (and Enter and Delete say why), Run Now and Duplicate
// are, and the copy is a job of the stored list.
void SettingsWindowTest::aManagedJobShowsItsFileAndIsOnlyRunOrCopied() {
  Harness h;
  h.root.writeFile("/etc/tolvern/jobs.d/fleet.plist",
                   writeXmlPropertyList(job("J-FLEET", "Fleet", "Interval", Array{Value(1)},
                                            "/bin/true", h.jobs + "/fleet.out")));
  h.open(true, 5);
  const int row = h.rowOf("Fleet");
  QVERIFY(row >= 0);
  QCOMPARE(h.cell(row, JobTableModel::Name), QString("Fleet (managed)"));
  QVERIFY(h.window->jobModel->index(row, JobTableModel::Name)
              .data(Qt::ToolTipRole)
              .toString()
              .contains("Managed by /etc/tolvern/jobs.d/fleet.plist: it can be changed only there"));
  QVERIFY(!(h.window->jobModel->flags(h.window->jobModel->index(row, JobTableModel::Enabled)) &
            Qt::ItemIsUserCheckable));
  QVERIFY(h.window->jobModel->flags(h.window->jobModel->index(h.rowOf("Held"), JobTableModel::Enabled)) &
          Qt::ItemIsUserCheckable);
  h.window->selectJob(row);
  QVERIFY(!h.window->editButton->isEnabled());
  QVERIFY(!h.window->removeButton->isEnabled());
  QVERIFY(h.window->duplicateButton->isEnabled());
  QVERIFY(h.window->runButton->isEnabled());
  h.window->removeJob();
  QCOMPARE(h.window->jobModel->rowCount(), 5);
  QVERIFY(!h.window->hasChangesToApply());
  QVERIFY(h.window->message().contains("managed by /etc/tolvern/jobs.d/fleet.plist"));

  QTest::mouseClick(h.window->duplicateButton, Qt::LeftButton);
  JobDialog* d = h.window->jobDialog;
  QTRY_VERIFY(d->isVisible());
  QCOMPARE(d->nameField->text(), QString("Fleet copy"));
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());
  h.applyAndWait();
  std::optional<Value> list = h.stored(kScheduledJobsKey);
  QVERIFY(list && list->isArray());
  QCOMPARE(list->array().size(), size_t(5));
  const Dictionary& copy = list->array().back().dictionary();
  QCOMPARE(*copy.find("name"), Value("Fleet copy"));
  QVERIFY(!copy.contains(kManagedByKey));
  QVERIFY(!h.storedJob("J-FLEET"));
}

// A click on a desktop notification starts the window with "--run <id>":
// it opens on the History tab with that run selected, whatever the filters
// held. The Service tab's box switches the notices off, stored with Apply.
void SettingsWindowTest::aNoticeOpensTheWindowOnItsRunAndNoticesAreSwitchedOffHere() {
  Harness h;
  std::string error;
  RunJournal journal(RunJournal::defaultPath());
  for (uint64_t id : {0x51u, 0x52u, 0x53u}) {
    RunStart start;
    start.runID = id;
    start.runnerID = 1;
    start.startDate = 1e9 + static_cast<double>(id);
    start.jobID = id == 0x52 ? "J-HELD" : "J-DAILY";
    start.jobName = id == 0x52 ? "Held" : "Daily clean";
    RunEnd end;
    end.runID = id;
    end.endDate = start.startDate + 10;
    end.result = id == 0x52 ? RunOutcome::Failed : RunOutcome::Succeeded;
    end.exitStatus = id == 0x52 ? 3 : 0;
    QVERIFY2(journal.append(formatRunRecord(start) + formatRunRecord(end), &error), error.c_str());
  }
  h.window = std::make_unique<SettingsWindow>(h.options(), *h.state);
  h.window->setQuestion([](const QString&, const QString&, const QStringList&, int) { return 0; });
  h.window->show();
  h.window->showRunWhenLoaded(0x52);
  h.window->start();
  HistoryPanel* p = h.window->history;
  QCOMPARE(h.window->tabs->currentWidget(), static_cast<QWidget*>(p));
  QTRY_VERIFY_WITH_TIMEOUT(p->selectedRun() == 0x52, 20000);
  QCOMPARE(p->views->currentWidget(), p->runsTable);
  const QModelIndexList selected = p->runsTable->selectionModel()->selectedRows(HistoryPanel::Result);
  QCOMPARE(selected.size(), 1);
  QCOMPARE(selected.front().data().toString(), QString("failed (exit status 3)"));
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->busy(), 20000);
  // The jobs table tells that its last run failed, in the problem colour.
  const int held = h.rowOf("Held");
  QCOMPARE(h.cell(held, JobTableModel::Status), QString("Failed"));
  QVERIFY(h.window->jobModel->index(held, JobTableModel::Status).data(Qt::ForegroundRole).isValid());
  QVERIFY(h.window->jobModel->index(held, JobTableModel::Status)
              .data(Qt::ToolTipRole)
              .toString()
              .endsWith(": failed (exit status 3)"));
  QCOMPARE(h.cell(h.rowOf("Daily clean"), JobTableModel::Status).contains("Failed"), false);

  h.window->tabs->setCurrentIndex(2);
  QVERIFY(h.window->notifyBox->isChecked());
  QVERIFY(!h.window->hasChangesToApply());
  h.window->notifyBox->setChecked(false);
  QVERIFY(h.window->hasChangesToApply());
  h.applyAndWait();
  QCOMPARE(h.stored(kNotifyOnFailureKey), std::optional<Value>(Value(false)));
  QVERIFY(!h.window->hasChangesToApply());
}

void SettingsWindowTest::invalidInputIsRefusedAtItsField() {
  Harness h;
  h.open();
  const std::string before = h.storeBytes();
  struct Case {
    const char* what;
    const char* job;
    std::function<void(JobDialog*)> change;
    JobField field;
    QString reason;
  } cases[] = {
      {"a stored day that is no weekday", "Weekly report", [](JobDialog*) {}, JobField::Weekdays,
       "“day 9” is no day of the week: untick it."},
      {"a month day out of range", "Held", [](JobDialog* d) { d->monthDaysField->setText("15, 32"); },
       JobField::MonthDays, "32 is outside 1 to 31."},
      {"a relative program path", "Daily clean",
       [](JobDialog* d) { d->programField->setText("bin/true"); }, JobField::Program,
       "“bin/true” is not an absolute path."},
      {"an empty schedule", "Weekly report",
       [](JobDialog* d) {
         for (auto& [day, box] : d->weekdayBoxes) box->setChecked(false);
       },
       JobField::Weekdays, "Tick at least one day of the week."},
      {"no days of the month", "Held", [](JobDialog* d) { d->monthDaysField->clear(); },
       JobField::MonthDays, "A monthly schedule needs at least one day (1 to 31)."},
  };
  for (const Case& c : cases) {
    qInfo("%s", c.what);
    h.editRow(c.job);
    JobDialog* d = h.window->jobDialog;
    c.change(d);
    QTest::mouseClick(d->okButton, Qt::LeftButton);
    QVERIFY2(d->isVisible(), c.what);
    QCOMPARE(d->errorAt(c.field), c.reason);
    QVERIFY(!h.window->hasChangesToApply());
    d->reject();
    QTRY_VERIFY(!d->isVisible());
  }
  // Mended, the weekly job goes through: nothing else was kept meanwhile.
  h.editRow("Weekly report");
  h.window->jobDialog->weekdayBoxes[9]->setChecked(false);
  QTest::mouseClick(h.window->jobDialog->okButton, Qt::LeftButton);
  QTRY_VERIFY(!h.window->jobDialog->isVisible());
  QCOMPARE(h.cell(h.rowOf("Weekly report"), JobTableModel::Schedule), QString("every Monday"));
  QCOMPARE(h.storeBytes(), before);
}

// One press of OK on a job wrong in five fields shows all five reasons,
// each at its field, and takes the focus to the first; mended, one more
// press keeps the job.
void SettingsWindowTest::theDialogShowsEveryProblemAtOnce() {
  Harness h;
  h.open();
  h.editRow("Held");
  JobDialog* d = h.window->jobDialog;
  d->activateWindow();
  d->nameField->setText("Daily clean");
  d->monthDaysField->setText("15, 32");
  d->programField->setText("held");
  d->argumentsField->setText("'open");
  d->logFileField->clear();
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QVERIFY(d->isVisible());
  struct Told {
    JobField field;
    QString reason;
  } told[] = {
      {JobField::Name, "Another job is already called “Daily clean”."},
      {JobField::MonthDays, "32 is outside 1 to 31."},
      {JobField::Program, "“held” is not an absolute path."},
      {JobField::Arguments, "A single quote is not closed."},
      {JobField::LogFile, "The tool would not start the job: it has no log file."},
  };
  for (const Told& t : told) QCOMPARE(d->errorAt(t.field), t.reason);
  QTRY_COMPARE(QApplication::focusWidget(), d->nameField);
  QVERIFY(!h.window->hasChangesToApply());

  d->nameField->setText("Held");
  d->monthDaysField->setText("15, 31");
  d->programField->setText(QString::fromStdString(h.jobs + "/held"));
  d->argumentsField->setText("'closed'");
  d->logFileField->setText(QString::fromStdString(h.jobs + "/held.out"));
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());
  QCOMPARE(h.cell(h.rowOf("Held"), JobTableModel::Schedule), QString("on days 15 and 31 of every month"));
}

// The window checks a job as the tool's start would: what it would refuse
// is refused at its field (nothing is kept), a program not there yet is
// kept with a word on it. Once a try could not start the job, its row says
// so in red, with the reason in its tip, until a try starts it.
void SettingsWindowTest::aJobTheToolWouldNotStartIsRefusedAndOneThatCouldNotStartShowsSo() {
  Harness h;
  h.open();
  const std::string shared = h.jobs + "/shared";
  QVERIFY(mkdir(shared.c_str(), 0777) == 0);
  QVERIFY(chmod(shared.c_str(), 0777) == 0);
  h.editRow("Held");
  JobDialog* d = h.window->jobDialog;
  d->logFileField->setText(QString::fromStdString(shared + "/held.out"));
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QVERIFY(d->isVisible());
  QCOMPARE(d->errorAt(JobField::LogFile),
           QString::fromStdString("The tool would not start the job: the log directory " + shared +
                                  " is writable by others."));
  d->reject();
  QTRY_VERIFY(!d->isVisible());
  QVERIFY(!h.window->hasChangesToApply());

  // A job the history has no run of.
  const std::string later = h.jobs + "/later";
  h.editRow("After wake");
  d->programField->setText(QString::fromStdString(later));
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QTRY_VERIFY(!d->isVisible());
  QCOMPARE(h.window->message(),
           QString::fromStdString("“After wake”: Its program " + later +
                                  " cannot be found: No such file or directory; the job cannot "
                                  "start until it is there."));
  h.applyAndWait();

  h.window->selectJob(h.rowOf("After wake"));
  QTest::mouseClick(h.window->runButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(h.rowOf("After wake"), JobTableModel::Status), QString("Could not start"),
                            30000);
  const QModelIndex status = h.window->jobModel->index(h.rowOf("After wake"), JobTableModel::Status);
  const QString tip = status.data(Qt::ToolTipRole).toString();
  QVERIFY2(tip.startsWith("Could not start at "), qPrintable(tip));
  QVERIFY2(tip.endsWith(QString::fromStdString(": its program " + later +
                                               " cannot be found: No such file or directory")),
           qPrintable(tip));
  QCOMPARE(status.data(Qt::ForegroundRole).value<QBrush>().color(),
           problemTextColor(QGuiApplication::palette()));

  // There now, it runs, and the row no longer says it could not start.
  h.root.writeFile("/opt/jobs/later", "#!/bin/sh\necho at last\n", 0755);
  chmod(later.c_str(), 0755);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->runButton->isEnabled(), 30000);
  QTest::mouseClick(h.window->runButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(h.window->message(), QString("“After wake” has run."), 30000);
  QTRY_VERIFY_WITH_TIMEOUT(h.cell(h.rowOf("After wake"), JobTableModel::Status) != "Could not start", 20000);
}

void SettingsWindowTest::runNowStartsTheJobAndShowsItsLog() {
  Harness h;
  QVERIFY(mkfifo((h.jobs + "/hold").c_str(), 0600) == 0);
  h.open();
  int row = h.rowOf("Held");
  h.window->selectJob(row);
  QTest::mouseClick(h.window->runButton, Qt::LeftButton);
  QVERIFY(!h.window->runButton->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(h.window->logView->toPlainText().contains("hello from the job"), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(h.cell(h.rowOf("Held"), JobTableModel::Status).startsWith("Running since "),
                           10000);
  // Meanwhile the configuration can still be reloaded.
  h.window->revert();
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->busy(), 20000);
  release(h.jobs + "/hold");
  QTRY_COMPARE_WITH_TIMEOUT(h.window->message(), QString("“Held” has run."), 30000);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->logView->toPlainText().contains("the job is done"), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(h.cell(h.rowOf("Held"), JobTableModel::LastRun) != "never", 20000);
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(h.rowOf("Held"), JobTableModel::Status), QString(), 10000);
  QVERIFY(h.window->runButton->isEnabled());
  std::optional<Value> history = h.stored(kJobHistoryKey);
  QVERIFY(history && history->isArray());
  QCOMPARE(history->array().back().dictionary().find("Message")->string(), std::string("Held completed"));
}

// tolvernctl runs the held job, another front-end's run: its row shows it
// as running, by the runner that publishes it, and Run Now is not offered
// for it; a job with the same program beside it shows nothing. The window
// follows the run's announcements (it looks at nothing by itself).
void SettingsWindowTest::aJobRunElsewhereShowsAsItsRunnerTellsAndIsNotRunAgain() {
  Harness h;
  QVERIFY(mkfifo((h.jobs + "/hold").c_str(), 0600) == 0);
  Array jobs = h.fixtureJobs();
  jobs.push_back(job("J-TWIN", "Held twin", "Monthly", Array{Value(15)}, h.jobs + "/held",
                     h.jobs + "/twin.out"));
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kScheduledJobsKey, Value(jobs));
  QVERIFY(prefs.synchronize());
  h.open(true, 5);
  const int held = h.rowOf("Held"), twin = h.rowOf("Held twin");
  h.window->selectJob(held);
  QVERIFY(h.window->runButton->isEnabled());
  const QString twinBefore = h.cell(twin, JobTableModel::Status);
  QCOMPARE(twinBefore, QString("Due"));

  std::unique_ptr<Harness::Background> run = h.startTolvernctl({"--no-ask", "run", "Held"});
  QTRY_VERIFY_WITH_TIMEOUT(h.cell(held, JobTableModel::Status).startsWith("Running since "), 20000);
  QCOMPARE(h.cell(twin, JobTableModel::Status), twinBefore);
  QVERIFY(!h.window->runButton->isEnabled());
  QVERIFY(h.window->jobModel->index(held, JobTableModel::Status)
              .data(Qt::ToolTipRole)
              .toString()
              .contains("by TolvernTool -x"));
  h.window->selectJob(twin);
  QVERIFY(h.window->runButton->isEnabled());
  h.window->selectJob(held);

  release(h.jobs + "/hold");
  const testing::RunResult& ran = run->wait();
  QVERIFY2(ran.exitStatus() == 0, (ran.out + ran.err).c_str());
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(held, JobTableModel::Status), QString(), 20000);
  QVERIFY(h.window->runButton->isEnabled());
}

// Runs as their runners publish them: a running row says since when, a
// paused one why, in words; neither says it is due now or names a last
// run it does not have. Once the runs end, the rows are as before.
void SettingsWindowTest::runningAndPausedRowsSayWhatAndSinceWhen() {
  Harness h;
  h.open();
  const int daily = h.rowOf("Daily clean"), weekly = h.rowOf("Weekly report"),
            held = h.rowOf("Held");
  const QString dailyDue = h.cell(daily, JobTableModel::NextDue);
  struct Run {
    const char* job;
    bool paused;
    const char* because;
  } runs[] = {{"J-DAILY", false, ""}, {"J-WEEKLY", true, kPausedOnBattery},
              {"J-HELD", true, kPausedUserActive}};
  // Started at 09:41 today, local time.
  time_t now = time(nullptr);
  struct tm started;
  localtime_r(&now, &started);
  started.tm_hour = 9;
  started.tm_min = 41;
  started.tm_sec = 0;
  started.tm_isdst = -1;
  const double startDate = double(mktime(&started)) - kReferenceInstantUnixSeconds;
  std::vector<PublishedRunFile> files(std::size(runs));
  for (size_t i = 0; i < std::size(runs); ++i) {
    PublishedRun run;
    run.runID = 0x100 + i;
    run.jobID = runs[i].job;
    run.runner = kRunnerDaemon;
    run.runnerPid = getpid();
    run.startDate = startDate;
    run.paused = runs[i].paused;
    run.pausedBecause = runs[i].because;
    run.pausedSince = startDate + 60;
    std::string error;
    QVERIFY2(files[i].publish(publishedRunsDirectory(), run, &error), error.c_str());
  }
  QVERIFY(defaultDistributedCenter().postNotificationName(kRunStateChangedNotification));
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(daily, JobTableModel::Status), QString("Running since 09:41"),
                            20000);
  QCOMPARE(h.cell(weekly, JobTableModel::Status), QString("Paused: on battery"));
  QCOMPARE(h.cell(held, JobTableModel::Status), QString("Paused: computer in use"));
  for (int row : {daily, weekly, held}) {
    QCOMPARE(h.cell(row, JobTableModel::NextDue), QString("after this run"));
    QCOMPARE(h.cell(row, JobTableModel::LastRun), QString("none before this run"));
  }
  for (PublishedRunFile& file : files) file.remove();
  QVERIFY(defaultDistributedCenter().postNotificationName(kRunStateChangedNotification));
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(daily, JobTableModel::Status), QString("Due"), 20000);
  QCOMPARE(h.cell(daily, JobTableModel::NextDue), dailyDue);
  QCOMPARE(h.cell(daily, JobTableModel::LastRun), QString("never"));
}

// Stop ends the job the window itself runs (its Run Now, still in hand):
// the job's whole tree ends, the history says it was stopped, and Stop is
// offered only while the job runs.
void SettingsWindowTest::stopEndsTheRunningJobAndTheHistorySaysSo() {
  Harness h;
  QVERIFY(mkfifo((h.jobs + "/hold").c_str(), 0600) == 0);
  h.open();
  const int held = h.rowOf("Held");
  h.window->selectJob(held);
  QVERIFY(!h.window->stopButton->isEnabled());
  QTest::mouseClick(h.window->runButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.cell(held, JobTableModel::Status).startsWith("Running since "), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->stopButton->isEnabled(), 10000);
  QTest::mouseClick(h.window->stopButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->message().contains("was stopped") ||
                               h.window->message().contains("has run"),
                           30000);
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(held, JobTableModel::Status), QString(), 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->backend().running(), 20000);
  QVERIFY(!h.window->stopButton->isEnabled());
  QVERIFY(h.window->runButton->isEnabled());
  std::optional<Value> history = h.stored(kJobHistoryKey);
  QVERIFY(history && history->isArray());
  std::vector<std::string> last;
  for (const Value& entry : history->array()) last.push_back(entry.dictionary().find("Message")->string());
  QVERIFY(last.size() >= 3);
  QCOMPARE(last[last.size() - 2], std::string("Held completed"));
  QCOMPARE(last.back(), std::string("Held was stopped"));
}

void SettingsWindowTest::aChangeByTolvernctlShowsUpAfterItsNotification() {
  Harness h;
  h.open();
  // tolvernctl, a process of its own, renames a job and stores it through
  // -w.
  auto storeElsewhere = [&](const std::string& name) {
    h.tolvernctl({"edit", "J-DAILY", "--name", name});
  };
  storeElsewhere("Renamed elsewhere");
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(0, JobTableModel::Name), QString("Renamed elsewhere"), 20000);

  // With changes of its own not applied, the window keeps them and says so.
  h.window->selectJob(h.rowOf("After wake"));
  QTest::mouseClick(h.window->removeButton, Qt::LeftButton);
  storeElsewhere("Renamed again");
  QTRY_VERIFY_WITH_TIMEOUT(h.window->message().startsWith("The stored jobs were changed elsewhere"),
                           20000);
  QCOMPARE(h.cell(0, JobTableModel::Name), QString("Renamed elsewhere"));
  QCOMPARE(h.window->jobModel->rowCount(), 3);
  QTest::mouseClick(h.window->revertButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(h.cell(0, JobTableModel::Name), QString("Renamed again"), 20000);
  QCOMPARE(h.window->jobModel->rowCount(), 4);
}

// Another front-end renames one job while the window has a change of
// another pending: Apply keeps their rename. When they later rename the job
// the window had changed and applied, the window says so.
void SettingsWindowTest::applyStoresOnlyItsOwnChangesAndTellsOfOnesReplacedSince() {
  Harness h;
  h.open();
  h.renameInWindow("Daily clean", "Mine");
  h.tolvernctl({"edit", "J-WAKE", "--name", "Wake, theirs"});
  QTRY_VERIFY_WITH_TIMEOUT(h.window->message().startsWith("The stored jobs were changed elsewhere"),
                           20000);
  h.applyAndWait();
  QCOMPARE(*h.storedJob("J-DAILY")->dictionary().find("name"), Value("Mine"));
  QCOMPARE(*h.storedJob("J-WAKE")->dictionary().find("name"), Value("Wake, theirs"));
  QTRY_VERIFY_WITH_TIMEOUT(h.rowOf("Wake, theirs") >= 0, 20000);
  QCOMPARE(h.window->message(), QString("The changes are stored."));

  // A run records dates and another front-end changes another setting of
  // the same job: nothing the window applied is undone, nothing to tell.
  h.window->selectJob(h.rowOf("Mine"));
  QTest::mouseClick(h.window->runButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(h.window->message(), QString("“Mine” has run."), 30000);
  h.tolvernctl({"edit", "J-DAILY", "--idle-seconds", "600"});
  QTRY_COMPARE_WITH_TIMEOUT(h.window->jobModel->summary(h.rowOf("Mine")).idleTime, 600, 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->busy(), 20000);
  QCOMPARE(h.window->message(), QString("“Mine” has run."));

  h.tolvernctl({"edit", "J-DAILY", "--name", "Theirs"});
  QTRY_COMPARE_WITH_TIMEOUT(
      h.window->message(),
      QString("Someone else has since changed what you applied to “Theirs”: the list shows "
              "their change."),
      20000);
  QCOMPARE(h.cell(h.rowOf("Theirs"), JobTableModel::Name), QString("Theirs"));
  QVERIFY(!h.window->hasChangesToApply());
}

// The authorization the window got at its first Apply expires (its record
// is made to expire now): the next Apply and switching the service still
// work, each asking for a new one.
void SettingsWindowTest::applyKeepsWorkingOnceTheAuthorizationHasExpired() {
  Harness h;
  h.open();
  h.renameInWindow("Daily clean", "First");
  h.applyAndWait();
  QVERIFY(testing::expireTokenRecords(TokenStore::defaultDirectory()) > 0);
  h.renameInWindow("First", "Second");
  h.applyAndWait();
  QCOMPARE(*h.storedJob("J-DAILY")->dictionary().find("name"), Value("Second"));
  QVERIFY(testing::expireTokenRecords(TokenStore::defaultDirectory()) > 0);
  h.renameInWindow("Second", "Third");
  h.applyAndWait();
  QCOMPARE(*h.storedJob("J-DAILY")->dictionary().find("name"), Value("Third"));
}

void SettingsWindowTest::theHistoryFiltersAndItsExpiryIsStored() {
  Harness h;
  h.open();
  HistoryPanel* p = h.window->history;
  QTRY_COMPARE(p->visibleRows(), 4);
  QCOMPARE(p->visibleMessage(0), QString("Held completed"));  // newest first
  p->jobFilter->setCurrentIndex(p->jobFilter->findText("Daily clean"));
  QCOMPARE(p->visibleRows(), 2);
  QCOMPARE(p->visibleMessage(1), QString("Starting job Daily clean"));
  // The first entry stands for no job filter: the text filter after it finds one "Starting" entry
  // of each job. Typing it in capitals shows that case is ignored.
  p->jobFilter->setCurrentIndex(0);
  QTest::keyClicks(p->textFilter, "STARTING");
  QCOMPARE(p->visibleRows(), 2);
  p->textFilter->clear();

  QVERIFY(p->expireBox->isChecked());
  QCOMPARE(p->expireDaysBox->value(), 90);
  // The expiry setting belongs to the same working copy as the jobs, so changing it alone enables
  // Apply. The stored 30 and the unchanged switch are checked afterwards.
  p->expireDaysBox->setValue(30);
  QVERIFY(h.window->hasChangesToApply());
  h.applyAndWait();
  QCOMPARE(h.stored(kHistoryExpireTimeKey), std::optional<Value>(Value(30)));
  QCOMPARE(h.stored(kHistoryAutoExpireEnableKey), std::optional<Value>(Value(true)));
  QVERIFY(!h.window->hasChangesToApply());
}

// The History tab's runs: one row per run, from the journal and (for the
// runs before it) from the messages, newest first, what went wrong marked;
// sorted by a column when asked, filtered like the messages; a run made
// meanwhile shows up when it is announced.
void SettingsWindowTest::theRunsShowOneRowEachNewestFirstWithWhatWentWrongMarked() {
  Harness h;
  RunStart start;
  start.runID = 0x77;
  start.runnerID = 1;
  start.startDate = 1e9 + 120;
  start.jobID = "J-WEEKLY";
  start.jobName = "Weekly report";
  RunEnd end;
  end.runID = 0x77;
  end.endDate = 1e9 + 150;
  end.result = RunOutcome::Failed;
  end.exitStatus = 3;
  end.pausedSeconds = 65;
  std::string error;
  RunJournal journal(RunJournal::defaultPath());
  QVERIFY2(journal.append(formatRunRecord(start) + formatRunRecord(end), &error), error.c_str());
  h.open();
  HistoryPanel* p = h.window->history;
  h.window->tabs->setCurrentWidget(p);
  QCOMPARE(p->views->currentWidget(), p->runsTable);
  QTRY_COMPARE_WITH_TIMEOUT(p->visibleRuns(), 3, 10000);
  QCOMPARE(p->runCell(0, HistoryPanel::Job), QString("Weekly report"));
  QCOMPARE(p->runCell(0, HistoryPanel::Result), QString("failed (exit status 3)"));
  QCOMPARE(p->runCell(0, HistoryPanel::Duration), QString("30 s"));
  QCOMPARE(p->runCell(0, HistoryPanel::Paused), QString("1 min 5 s"));
  QVERIFY(p->runMarkedWrong(0));
  QCOMPARE(p->runCell(1, HistoryPanel::Job), QString("Held"));
  QCOMPARE(p->runCell(1, HistoryPanel::Result), QString("succeeded"));
  QCOMPARE(p->runCell(1, HistoryPanel::Duration), QString("30 s"));
  QVERIFY(!p->runMarkedWrong(1));
  QCOMPARE(p->runCell(2, HistoryPanel::Job), QString("Daily clean"));

  // Oldest first by a click on the column's title, then by result.
  QHeaderView* header = p->runsTable->horizontalHeader();
  QTRY_VERIFY(header->isVisible() && header->sectionSize(HistoryPanel::Started) > 0);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(HistoryPanel::Started) +
                               header->sectionSize(HistoryPanel::Started) / 2,
                           header->height() / 2));
  QCOMPARE(p->runCell(0, HistoryPanel::Job), QString("Daily clean"));
  p->runsTable->sortByColumn(HistoryPanel::Result, Qt::AscendingOrder);
  QCOMPARE(p->runCell(0, HistoryPanel::Result), QString("failed (exit status 3)"));
  p->runsTable->sortByColumn(HistoryPanel::Started, Qt::DescendingOrder);
  p->jobFilter->setCurrentIndex(p->jobFilter->findText("Held"));
  QCOMPARE(p->visibleRuns(), 1);
  p->jobFilter->setCurrentIndex(0);
  QTest::keyClicks(p->textFilter, "exit status");
  QCOMPARE(p->visibleRuns(), 1);
  p->textFilter->clear();

  // Another front-end runs a job: its run shows once announced (last: the
  // fixture's runs lie in 2032).
  h.tolvernctl({"run", "Daily clean"});
  QTRY_COMPARE_WITH_TIMEOUT(p->visibleRuns(), 4, 20000);
  QCOMPARE(p->runCell(3, HistoryPanel::Job), QString("Daily clean"));
  // Its start and its end are announced apart: the row may show it running
  // first, until the end's announcement is read.
  QTRY_COMPARE_WITH_TIMEOUT(p->runCell(3, HistoryPanel::Result), QString("succeeded"), 10000);
  QVERIFY(!p->runMarkedWrong(3));
  p->views->setCurrentWidget(p->table);
  QTRY_COMPARE(p->visibleMessage(0), QString("Daily clean completed"));
}

void SettingsWindowTest::switchingTheServiceCallsTheServiceSwitching() {
  Harness h;
  h.installServiceSwitch();
  h.open();
  h.window->tabs->setCurrentIndex(2);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->serviceLine->text().startsWith("Switched off"), 10000);
  QCOMPARE(h.window->switchButton->text(), QString("S&witch On…"));

  QTest::mouseClick(h.window->switchButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->serviceLine->text().startsWith("Switched on"), 30000);
  QCOMPARE(h.window->message(), QString("The service is switched on."));
  std::vector<std::string> calls = linesOf(h.root.readFile("/systemctl.log"));
  QVERIFY(std::find(calls.begin(), calls.end(), "enable tolvernd.service") != calls.end());
  QVERIFY(std::find(calls.begin(), calls.end(), "disable anacron.timer") != calls.end());
  QVERIFY(h.root.exists("/etc/systemd/system/tolvernd.service"));

  unlink(h.root.at("/systemctl.log").c_str());
  QTRY_VERIFY(h.window->switchButton->isEnabled());
  QTest::mouseClick(h.window->switchButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->serviceLine->text().startsWith("Switched off"), 30000);
  calls = linesOf(h.root.readFile("/systemctl.log"));
  QVERIFY(std::find(calls.begin(), calls.end(), "disable tolvernd.service") != calls.end());
  QVERIFY(std::find(calls.begin(), calls.end(), "enable anacron.timer") != calls.end());
}

// With the service off the Jobs tab says so, and its button switches the
// service on; then the notice goes.
void SettingsWindowTest::theJobsTabSaysTheServiceIsOffAndSwitchesItOn() {
  Harness h;
  h.installServiceSwitch();
  h.open();
  h.window->tabs->setCurrentIndex(0);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->serviceNotice->isVisible(), 10000);
  QVERIFY(h.window->serviceNoticeText->text().contains("switched off"));
  QVERIFY(h.window->serviceNoticeText->text().contains("no job runs on its schedule"));
  QVERIFY(h.window->switchOnButton->isVisible());
  QTRY_VERIFY(h.window->switchOnButton->isEnabled());
  QTest::mouseClick(h.window->switchOnButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->serviceNotice->isVisible(), 30000);
  QCOMPARE(h.window->message(), QString("The service is switched on."));
  std::vector<std::string> calls = linesOf(h.root.readFile("/systemctl.log"));
  QVERIFY(std::find(calls.begin(), calls.end(), "enable tolvernd.service") != calls.end());
}

// The Service tab reads the power source and the idle time again while it
// shows, with nothing clicked.
void SettingsWindowTest::theServiceTabFollowsThePowerSourceAndTheIdleTime() {
  Harness h;
  auto supply = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> keys) {
    for (const auto& [key, value] : keys)
      h.root.writeFile("/sys/class/power_supply/" + name + "/" + key, value + "\n");
  };
  supply("AC", {{"type", "Mains"}, {"online", "1"}});
  supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}});
  h.root.writeFile("/run/tolvern-test/idle-ms", "60000\n");
  h.open();
  h.window->tabs->setCurrentIndex(2);
  QTRY_COMPARE_WITH_TIMEOUT(h.window->powerLine->text(), QString("Mains power"), 10000);
  QCOMPARE(h.window->idleLine->text(), QString("1 min"));
  supply("AC", {{"online", "0"}});
  supply("BAT0", {{"status", "Discharging"}});
  h.root.writeFile("/run/tolvern-test/idle-ms", "754000\n");
  QTRY_COMPARE_WITH_TIMEOUT(h.window->powerLine->text(), QString("Battery"), 10000);
  QTRY_COMPARE_WITH_TIMEOUT(h.window->idleLine->text(), QString("12 min 34 s"), 10000);
}

void SettingsWindowTest::theReportAndRestoringTheBuiltInJobs() {
  Harness h;
  h.open();
  QTest::mouseClick(h.window->reportButton, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->reportView->toPlainText().isEmpty(), 20000);
  // In words on the tab, no raw flags, -1 or reference dates; Copy gives
  // the tool's own lines.
  const QString shown = h.window->reportView->toPlainText();
  QVERIFY2(shown.contains("\nVersion: ") || shown.startsWith("Version: "), qPrintable(shown));
  QVERIFY(shown.contains("\n“Held”\n    Runs: "));
  QVERIFY(shown.contains("The daemon's PID file: none\n"));
  QVERIFY(shown.contains("    Due now: yes\n"));
  for (const char* raw : {": -1", ": 0\n", ": 1\n", "2001-01-01", "(null)", "Job: "})
    QVERIFY2(!shown.contains(raw), raw);
  QVERIFY(h.window->copyButton->isEnabled());
  QTest::mouseClick(h.window->copyButton, Qt::LeftButton);
  const QString copied = QApplication::clipboard()->text();
  QVERIFY(copied.contains("Tolvern PID file PID: -1\n"));
  QVERIFY(copied.contains("Job: Held\n"));
  QVERIFY(copied.contains("\tDue: 1\n"));

  h.window->restoreBuiltInJobs();
  QVERIFY(h.window->jobModel->rowCount() > 4);
  QCOMPARE(h.rowOf("Daily clean"), 0);  // the person's own jobs stay
  h.applyAndWait();
  std::optional<Value> list = h.stored(kScheduledJobsKey);
  QVERIFY(list && list->isArray());
  QCOMPARE(int(list->array().size()), h.window->jobModel->rowCount());
  for (const Value& j : list->array()) {
    QVERIFY(j.isDictionary());
    QVERIFY(!j.dictionary().contains("key release"));
    QCOMPARE(j.dictionary().find("id")->string().empty(), false);
  }
}

void SettingsWindowTest::theWindowStateIsRemembered() {
  Harness h;
  h.open();
  h.window->resize(760, 560);
  h.window->tabs->setCurrentIndex(1);
  h.window->close();
  h.window.reset();
  h.open();
  QCOMPARE(h.window->tabs->currentIndex(), 1);
  QCOMPARE(h.window->size(), QSize(760, 560));
}

void SettingsWindowTest::everyControlHasANameAndIsReachedByTheKeyboard() {
  Harness h;
  h.open();
  h.window->activateWindow();
  // Without an active window QApplication has no focus widget, and the Tab walk would find
  // nothing.
  QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
  const char* tabs[] = {"the Jobs tab", "the History tab", "the Service tab"};
  // Controls on a hidden tab are not visible and so not collected; each tab is therefore shown in
  // turn. The walk starts at the tab bar, which all three share.
  for (int tab = 0; tab < 3; ++tab) {
    h.window->tabs->setCurrentIndex(tab);
    checkKeyboardAndNames(h.window.get(), h.window->tabs->tabBar(), tabs[tab]);
  }

  // Enter on a job opens it in the dialog; each kind of schedule there.
  h.window->tabs->setCurrentIndex(0);
  h.window->selectJob(h.rowOf("Weekly report"));
  h.window->jobTable->setFocus();
  QTest::keyClick(h.window->jobTable, Qt::Key_Return);
  JobDialog* d = h.window->jobDialog;
  QTRY_VERIFY(d->isVisible());
  d->activateWindow();
  QTRY_COMPARE(QApplication::activeWindow(), d);
  QCOMPARE(d->nameField->text(), QString("Weekly report"));
  QTest::mouseClick(d->addValue, Qt::LeftButton);  // a value row too
  // The kind chosen decides which schedule fields are visible, so names and Tab order are checked
  // again for each.
  for (int kind = 0; kind < d->scheduleKind->count(); ++kind) {
    d->scheduleKind->setCurrentIndex(kind);
    checkKeyboardAndNames(d, d->nameField, qPrintable(d->scheduleKind->currentText()));
  }
  // A refusal takes the focus to its field, which tells it to a screen
  // reader, until the field is mended.
  d->scheduleKind->setCurrentIndex(0);
  d->programField->setText("bin/true");
  // Return in a field does what the OK button does, so the refusal is reached by keyboard alone.
  QTest::keyClick(d->nameField, Qt::Key_Return);
  QVERIFY(d->isVisible());
  QCOMPARE(QApplication::focusWidget(), d->programField);
  QCOMPARE(d->programField->accessibleDescription(), d->errorAt(JobField::Program));
  d->programField->setText("/bin/true");
  d->configValues->item(0, 0)->setText("key");
  QTest::keyClick(d->nameField, Qt::Key_Return);
  QTRY_VERIFY(!d->isVisible());
  QVERIFY(d->programField->accessibleDescription().isEmpty());
  // Escape leaves the dialog without a change.
  QTest::keyClick(h.window->jobTable, Qt::Key_Return);
  QTRY_VERIFY(d->isVisible());
  d->nameField->setText("Not kept");
  QTest::keyClick(d->nameField, Qt::Key_Escape);
  QTRY_VERIFY(!d->isVisible());
  QCOMPARE(h.rowOf("Not kept"), -1);
}

void SettingsWindowTest::noTwoMnemonicsOfAWindowClash() {
  Harness h;
  h.open();
  const char* tabs[] = {"the Jobs tab", "the History tab", "the Service tab"};
  for (int tab = 0; tab < 3; ++tab) {
    h.window->tabs->setCurrentIndex(tab);
    checkNoMnemonicClashes(h.window.get(), tabs[tab]);
  }
  h.window->tabs->setCurrentIndex(0);
  h.editRow("Weekly report");
  JobDialog* d = h.window->jobDialog;
  for (int kind = 0; kind < d->scheduleKind->count(); ++kind) {
    d->scheduleKind->setCurrentIndex(kind);
    checkNoMnemonicClashes(d, qPrintable("the dialog, " + d->scheduleKind->currentText()));
  }
  d->reject();
}

// Quitting with changes not applied and switching the service off ask
// first, and Enter there is Cancel; Ctrl+Q quits, and Apply and Quit
// stores the changes before the window closes.
void SettingsWindowTest::questionsThatLoseSomethingDefaultToCancel() {
  Harness h;
  h.root.writeFile(ComOrvaneTolvernDaemon::launchdPlistPath().substr(h.root.path().size()),
                   writeXmlPropertyList(Value(Dictionary{
                       {"Label", "com.orvane.tolvernd"},
                       {"ProgramArguments", Array{"/usr/sbin/TolvernTool"}},
                       {"Disabled", false}})));
  h.open(false);
  h.window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(h.window.get()));

  // Nothing to lose: Ctrl+Q quits at once.
  QTest::keyClick(h.window.get(), Qt::Key_Q, Qt::ControlModifier);
  QTRY_VERIFY(!h.window->isVisible());
  h.window.reset();
  h.open(false);
  h.window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(h.window.get()));

  h.renameInWindow("Daily clean", "Mine");
  Asked quit;
  answerNextQuestion(&quit, QString());
  QTest::keyClick(h.window.get(), Qt::Key_Q, Qt::ControlModifier);
  QTRY_VERIFY(!quit.buttons.isEmpty());
  QCOMPARE(quit.byEnter, QString("Cancel"));
  QVERIFY(quit.buttons.contains("Apply and Quit"));
  QVERIFY(quit.buttons.contains("Quit Without Applying"));
  QVERIFY(h.window->isVisible());
  QVERIFY(h.window->hasChangesToApply());

  h.window->tabs->setCurrentIndex(2);
  QTRY_VERIFY_WITH_TIMEOUT(h.window->serviceLine->text().startsWith("Switched on"), 10000);
  Asked off;
  answerNextQuestion(&off, QString());
  QTest::mouseClick(h.window->switchButton, Qt::LeftButton);
  QTRY_VERIFY(!off.buttons.isEmpty());
  QCOMPARE(off.byEnter, QString("Cancel"));
  QVERIFY(!h.window->busy());
  QVERIFY(h.window->serviceLine->text().startsWith("Switched on"));

  h.window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(h.window.get()));
  Asked applyAndQuit;
  answerNextQuestion(&applyAndQuit, "Apply and Quit");
  QTest::keyClick(h.window.get(), Qt::Key_Q, Qt::ControlModifier);
  QTRY_VERIFY2_WITH_TIMEOUT(!h.window->isVisible(),
                            qPrintable(applyAndQuit.buttons.join(",") + ": " + h.window->message()),
                            30000);
  QCOMPARE(*h.storedJob("J-DAILY")->dictionary().find("name"), Value("Mine"));
}

// The window's refusals and failures are red enough to read (4.5:1 against
// the window's background) on a light palette and on a dark one, also when
// the palette changes while they show.
void SettingsWindowTest::problemTextsReadOnALightAndADarkPalette() {
  Harness h;
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  for (auto [role, color] : {std::pair{QPalette::Window, QColor(0x2b, 0x2b, 0x2b)},
                             std::pair{QPalette::WindowText, QColor(0xee, 0xee, 0xee)},
                             std::pair{QPalette::Base, QColor(0x1e, 0x1e, 0x1e)},
                             std::pair{QPalette::Text, QColor(0xee, 0xee, 0xee)},
                             std::pair{QPalette::Button, QColor(0x35, 0x35, 0x35)},
                             std::pair{QPalette::ButtonText, QColor(0xee, 0xee, 0xee)}})
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
      dark.setColor(group, role, color);
  // The measure: black on white is 21:1, and the fixed red the window had
  // does not read on this dark palette.
  QCOMPARE(contrastRatio(Qt::black, Qt::white), 21.0);
  QVERIFY(contrastRatio(QColor(0xb3, 0x26, 0x1e), dark.color(QPalette::Window)) < 2.5);
  auto contrast = [](QWidget* text) {
    return contrastRatio(text->palette().color(QPalette::Active, QPalette::WindowText),
                         text->window()->palette().color(QPalette::Active, QPalette::Window));
  };
  // Against each palette, and after each change of it; red still, so it
  // stands out from the ordinary text.
  auto checkReadable = [&](QWidget* text) {
    for (const QPalette& palette : {light, dark, light, dark}) {
      QApplication::setPalette(palette);
      QTRY_VERIFY2(contrast(text) >= 4.5, qPrintable(QString::number(contrast(text))));
      QColor color = text->palette().color(QPalette::Active, QPalette::WindowText);
      QVERIFY(color.red() > color.green() + 40 && color.red() > color.blue() + 40);
    }
    QApplication::setPalette(light);
  };

  // The window of a tool that cannot be started says so as a problem.
  BackendOptions broken = h.options();
  broken.toolPath = h.root.at("/no/TolvernTool");
  h.window = std::make_unique<SettingsWindow>(broken, *h.state);
  h.window->show();
  h.window->start();
  QTRY_VERIFY_WITH_TIMEOUT(h.window->message().startsWith("The jobs could not be loaded"), 20000);
  checkReadable(h.window->findChild<QLabel*>("message"));
  h.window.reset();

  h.open();
  h.editRow("Daily clean");
  JobDialog* d = h.window->jobDialog;
  d->programField->setText("bin/true");
  QTest::mouseClick(d->okButton, Qt::LeftButton);
  QVERIFY(!d->errorAt(JobField::Program).isEmpty());
  QLabel* error = nullptr;
  for (QLabel* l : d->findChildren<QLabel*>("fieldError"))
    if (l->isVisible()) error = l;
  QVERIFY(error);
  checkReadable(error);
  d->reject();
}

// Each kind of schedule has its own editor; changing the kind leaves the
// dialog's height as it is.
void SettingsWindowTest::theDialogKeepsItsHeightForEveryKindOfSchedule() {
  Harness h;
  h.open();
  h.editRow("Weekly report");
  JobDialog* d = h.window->jobDialog;
  QTest::qWait(50);
  const int height = d->height();
  for (int kind : {0, 2, 3, 1, 0}) {
    d->scheduleKind->setCurrentIndex(kind);
    QTest::qWait(20);
    QCOMPARE(d->height(), height);
  }
  d->reject();
}

// With 40 jobs: a click on a column's title sorts by it (dates as dates),
// again the other way, a third time back to the list's order; the filter
// keeps the jobs that hold its text in their name, schedule or command;
// the buttons act on the job selected, whatever its place; a row's tip
// shows its whole name. The sort is remembered.
void SettingsWindowTest::fortyJobsAreSortedAndFiltered() {
  Harness h;
  Array jobs;
  for (int i = 1; i <= 40; ++i) {
    char name[64];
    snprintf(name, sizeof name, "Job %02d with a name long enough to be cut in a table", i);
    bool weekly = i % 4 == 0;
    Value j = job("J-" + std::to_string(i), name, weekly ? "Weekly" : "Interval",
                  Array{Value(weekly ? 3 : 1 + i % 3)}, i == 17 ? "/usr/bin/rsync" : "/bin/true",
                  h.jobs + "/" + std::to_string(i) + ".out");
    // Runs on days that go back and forth through the list.
    if (i % 5 != 0) j.dictionary().set("lastRunStartDate", Date{7e8 + double((i * 7) % 40) * 86400});
    jobs.push_back(j);
  }
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kScheduledJobsKey, Value(jobs));
  QVERIFY(prefs.synchronize());
  h.open(true, 40);
  QTableView* table = h.window->jobTable;
  QHeaderView* header = table->horizontalHeader();
  auto shownName = [&](int shown) {
    return table->model()->index(shown, JobTableModel::Name).data().toString().left(6);
  };
  auto clickTitle = [&](int column) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                             header->height() / 2));
  };
  QCOMPARE(shownName(0), QString("Job 01"));
  clickTitle(JobTableModel::Name);
  clickTitle(JobTableModel::Name);
  QCOMPARE(shownName(0), QString("Job 40"));
  QCOMPARE(shownName(39), QString("Job 01"));
  clickTitle(JobTableModel::Name);
  QCOMPARE(shownName(0), QString("Job 01"));
  QCOMPARE(shownName(39), QString("Job 40"));

  // By the last run, oldest first: never, then by date, not by text.
  clickTitle(JobTableModel::LastRun);
  double before = -1e30;
  for (int shown = 0; shown < 40; ++shown) {
    int row = h.rowOf(table->model()->index(shown, JobTableModel::Name).data().toString().toStdString());
    std::optional<CalendarDate> ran = h.window->jobModel->summary(row).lastRun;
    double at = ran ? ran->timeIntervalSinceReferenceDate() : -1e29;
    QVERIFY2(at >= before, qPrintable(shownName(shown)));
    before = at;
  }

  // The filter: the weekly ones, then the one job that runs rsync.
  QTest::keyClicks(h.window->jobFilter, "WEEKDAY");
  QCOMPARE(table->model()->rowCount(), 0);
  h.window->jobFilter->clear();
  QTest::keyClicks(h.window->jobFilter, "wednesday");
  QCOMPARE(table->model()->rowCount(), 10);
  h.window->jobFilter->setText("rsync");
  QCOMPARE(table->model()->rowCount(), 1);
  QCOMPARE(shownName(0), QString("Job 17"));
  // The job shown is the one selected, and the one the buttons act on.
  QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
  QCOMPARE(table->selectionModel()->selectedRows().front().data().toString().left(6),
           QString("Job 17"));
  QTest::mouseClick(h.window->editButton, Qt::LeftButton);
  QTRY_VERIFY(h.window->jobDialog->isVisible());
  QVERIFY(h.window->jobDialog->nameField->text().startsWith("Job 17"));
  QCOMPARE(h.window->jobDialog->programField->text(), QString("/usr/bin/rsync"));
  h.window->jobDialog->reject();
  QTRY_VERIFY(!h.window->jobDialog->isVisible());
  QTest::mouseClick(h.window->removeButton, Qt::LeftButton);
  QCOMPARE(h.window->jobModel->rowCount(), 39);
  for (int r = 0; r < 39; ++r) QVERIFY(h.window->jobModel->summary(r).id != "J-17");

  // A tip shows the whole name, and what the job runs.
  h.window->jobFilter->clear();
  QCOMPARE(table->model()->rowCount(), 39);
  QString tip = table->model()->index(0, JobTableModel::Name).data(Qt::ToolTipRole).toString();
  QString name = table->model()->index(0, JobTableModel::Name).data().toString();
  QVERIFY2(tip.startsWith(name + "\n"), qPrintable(tip));
  QVERIFY(tip.endsWith("/bin/true"));

  // Sorted by the last run, newest first, at the next start too.
  clickTitle(JobTableModel::LastRun);
  QCOMPARE(header->sortIndicatorSection(), int(JobTableModel::LastRun));
  QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
  QTest::mouseClick(h.window->revertButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(h.window->jobModel->rowCount(), 40, 20000);
  QTRY_VERIFY_WITH_TIMEOUT(!h.window->busy(), 20000);
  QCOMPARE(shownName(0), QString("Job 17"));  // its run is the latest
  h.window->close();
  h.window.reset();
  h.open(true, 40);
  QCOMPARE(h.window->jobTable->horizontalHeader()->sortIndicatorSection(), int(JobTableModel::LastRun));
  QCOMPARE(h.window->jobTable->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
  QCOMPARE(h.window->jobTable->model()->index(0, JobTableModel::Name).data().toString().left(6),
           QString("Job 17"));
}

// The window opens inside what its screen leaves free, with Revert and
// Apply on it, also when it remembers a size from a larger screen; so does
// the job dialog. ctest runs this on Qt's default offscreen screen, on a
// 1024x600 one and at scale 1.5 on a 1280x800 one.
void SettingsWindowTest::theWindowOpensWithinItsScreen() {
  Harness h;
  for (const char* start : {"first start", "a size remembered from a larger screen"}) {
    qInfo("%s", start);
    h.open();
    QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
    const QRect free = h.window->screen()->availableGeometry();
    auto onScreen = [&](QWidget* w) {
      return QString("%1 at %2,%3 %4x%5 on %6x%7")
          .arg(w->objectName())
          .arg(w->frameGeometry().x()).arg(w->frameGeometry().y())
          .arg(w->frameGeometry().width()).arg(w->frameGeometry().height())
          .arg(free.width()).arg(free.height());
    };
    QVERIFY2(free.contains(h.window->frameGeometry()), qPrintable(onScreen(h.window.get())));
    for (QPushButton* b : {h.window->revertButton, h.window->applyButton}) {
      QVERIFY(b->isVisible());
      QVERIFY2(h.window->rect().contains(QRect(b->mapTo(h.window.get(), QPoint()), b->size())),
               qPrintable(b->objectName()));
    }
    h.editRow("Weekly report");
    JobDialog* d = h.window->jobDialog;
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QVERIFY2(free.contains(d->frameGeometry()), qPrintable(onScreen(d)));
    QVERIFY(d->rect().contains(QRect(d->okButton->mapTo(d, QPoint()), d->okButton->size())));
    d->reject();
    h.window->resize(2400, 1500);
    h.window->close();
    h.window.reset();
  }
}

// With a 16 point font no title of a column is cut, nor any text of a
// column sized by its texts; the name and the schedule take what is left.
void SettingsWindowTest::theColumnsFitTheirTitlesAndTextsInALargeFont() {
  const QFont usual = QApplication::font();
  QFont large = usual;
  large.setPointSize(16);
  QApplication::setFont(large);
  Harness h;
  // Texts as long as they come: a run that ended on another day.
  Preferences prefs(Preferences::domainFilePath());
  Array jobs = h.fixtureJobs();
  jobs[0].dictionary().set("lastRunStartDate", Date{8e8});
  jobs[0].dictionary().set("lastRunEndDate", Date{8e8 + 90000});
  jobs[1].dictionary().set("waitForIdle", true);
  jobs[1].dictionary().set("idleTime", 5430);
  prefs.setValue(kScheduledJobsKey, Value(jobs));
  QVERIFY(prefs.synchronize());
  h.open();
  QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
  QTableView* table = h.window->jobTable;
  QHeaderView* header = table->horizontalHeader();
  for (int c = 0; c < JobTableModel::ColumnCount; ++c) {
    QString title = h.window->jobModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    QVERIFY2(header->sectionSize(c) >= header->sectionSizeHint(c),
             qPrintable(QString("the title %1: %2 of %3").arg(title).arg(header->sectionSize(c))
                            .arg(header->sectionSizeHint(c))));
    if (c == JobTableModel::Name || c == JobTableModel::Schedule) continue;
    QVERIFY2(header->sectionSize(c) >= static_cast<QAbstractItemView*>(table)->sizeHintForColumn(c),
             qPrintable(QString("the texts of %1: %2 of %3").arg(title).arg(header->sectionSize(c))
                            .arg(static_cast<QAbstractItemView*>(table)->sizeHintForColumn(c))));
  }
  // So are the run history's: a job's whole name, its dates.
  h.window->tabs->setCurrentIndex(1);
  QTableView* runs = h.window->history->runsTable;
  QTRY_VERIFY(runs->model()->rowCount() > 0);
  for (int c : {HistoryPanel::Job, HistoryPanel::Started, HistoryPanel::Ended, HistoryPanel::Duration}) {
    QVERIFY2(runs->horizontalHeader()->sectionSize(c) >=
                 static_cast<QAbstractItemView*>(runs)->sizeHintForColumn(c),
             qPrintable(QString("the runs' column %1").arg(c)));
    QVERIFY(runs->horizontalHeader()->sectionSize(c) >= runs->horizontalHeader()->sectionSizeHint(c));
  }
  h.window->tabs->setCurrentIndex(0);
  // Wider, the name and the schedule get the room.
  const int name = header->sectionSize(JobTableModel::Name);
  const int lastRun = header->sectionSize(JobTableModel::LastRun);
  int wider = header->length() - table->viewport()->width() + 200;
  h.window->resize(h.window->width() + std::max(wider, 200), h.window->height());
  QTRY_VERIFY(header->sectionSize(JobTableModel::Name) > name);
  QCOMPARE(header->sectionSize(JobTableModel::LastRun), lastRun);
  QVERIFY(std::abs(header->sectionSize(JobTableModel::Name) -
                   header->sectionSize(JobTableModel::Schedule)) <= 1);
  h.window.reset();
  QApplication::setFont(usual);
}

}  // namespace tolvern::settings

// The class with Q_OBJECT is defined in this .cc file, so the generated moc code has to be
// included here, after the definition.
QTEST_MAIN(tolvern::settings::SettingsWindowTest)
#include "settings_window_test.moc"
