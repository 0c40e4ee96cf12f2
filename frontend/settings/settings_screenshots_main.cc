// Takes the README's pictures of tolvern-settings: the real window against
// the real TolvernTool, run as root on an X display (Xvfb in
// scripts/screenshots.sh) inside a temporary root with a private bus, so
// nothing of the machine's own is read or changed. The jobs are the
// built-in ones with a month of runs behind them. The screen is read back
// from the display server, so each picture is what a person sees.
//
//   settings_screenshots OUTPUT_FOLDER
//
// Writes settings-window.png, settings-job-dialog.png, settings-history.png
// and settings-service.png.
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <iterator>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include "frontend/settings/app_icon.h"
#include "frontend/settings/job_dialog.h"
#include "frontend/settings/job_table_model.h"
#include "frontend/settings/settings_window.h"
#include "jobs/default_jobs.h"
#include "jobs/job_controller.h"
#include "jobs/run_state.h"
#include "jobs/scheduled_job.h"
#include "platform/calendar_date.h"
#include "platform/distributed_notification_center.h"
#include "platform/preferences.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern::settings {
namespace {

bool grab(QWidget& window, const QString& file) {
  QTest::qWait(400);  // let the display server draw everything
  QRect area = window.frameGeometry();
  QPixmap shot = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (!shot.save(file)) {
    fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  printf("%s\n", qPrintable(file));
  return true;
}

// A job's runs fall at 03:15 local time on the days its schedule names.
time_t runTime(int daysAgo) {
  time_t now = time(nullptr);
  struct tm day;
  localtime_r(&now, &day);
  bool beforeTheRun = day.tm_hour < 3 || (day.tm_hour == 3 && day.tm_min < 15);
  day.tm_mday -= daysAgo + (beforeTheRun ? 1 : 0);
  day.tm_hour = 3;
  day.tm_min = 15;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  return mktime(&day);
}

bool scheduledOn(const Dictionary& job, int daysAgo) {
  time_t t = runTime(daysAgo);
  struct tm day;
  localtime_r(&t, &day);
  const std::string& type = job.find("Schedule Type")->string();
  for (const Value& v : job.find("Schedule Info")->array()) {
    int64_t n = v.asInt64();
    if (type == "Interval" && n > 0 && daysAgo % n == 0) return true;
    if (type == "Weekly" && day.tm_wday == n) return true;
    if (type == "Monthly" && day.tm_mday == n) return true;
  }
  return false;
}

Date dateAt(time_t unixSeconds) {
  return Date{double(unixSeconds) - kReferenceInstantUnixSeconds};
}

// The paths of the built-in jobs as an installed system names them: the
// jobs are built under the temporary root, which the pictures leave out.
Value withoutRoot(const Value& v, const std::string& root) {
  if (v.isString() && v.string().rfind(root + "/", 0) == 0) return v.string().substr(root.size());
  if (!v.isArray()) return v;
  Array items;
  for (const Value& item : v.array()) items.push_back(withoutRoot(item, root));
  return items;
}

// The built-in jobs as a machine that has run them for a month keeps them,
// and the history of those runs: on each day, the jobs due one after the
// other, each taking its usual time; the last run of one of them failed.
void fillStore(const testing::TempRoot& root) {
  const int seconds[] = {48, 95, 130, 310, 75};
  Array jobs;
  for (const Value& builtIn : builtInDefaultJobs()) {
    Dictionary job = ComOrvaneScheduledJob::initFromDictionary(builtIn)->dictionaryRep();
    job.erase(kDefaultJobReleaseKey);
    for (const char* key : {"arguments", "logFileName"})
      job.set(key, withoutRoot(*job.find(key), root.path()));
    jobs.emplace_back(std::move(job));
  }
  Array history;
  time_t dailyEnd = 0;
  for (int daysAgo = 30; daysAgo >= 0; --daysAgo) {
    time_t start = runTime(daysAgo);
    for (size_t i = 0; i < jobs.size(); ++i) {
      Dictionary& job = jobs[i].dictionary();
      if (!scheduledOn(job, daysAgo)) continue;
      const std::string& name = job.find("name")->string();
      time_t end = start + seconds[i % std::size(seconds)] + daysAgo % 7;
      history.emplace_back(Dictionary{{"Date", dateAt(start)}, {"Message", "Starting job " + name}});
      history.emplace_back(Dictionary{{"Date", dateAt(end)}, {"Message", name + " completed"}});
      // The permissions job's last run failed (a file it could not put
      // right): its end is followed by its status, as a runner writes it.
      if (i == 3 && daysAgo < 7)
        history.emplace_back(
            Dictionary{{"Date", dateAt(end)}, {"Message", name + " failed with exit status 2"}});
      job.set("lastRunStartDate", dateAt(start));
      job.set("lastRunEndDate", dateAt(end));
      if (i == 0) dailyEnd = end;
      start = end + 2;
    }
  }
  Preferences prefs(Preferences::domainFilePath());
  prefs.setValue(kScheduledJobsKey, Value(jobs));
  prefs.setValue(kDefaultJobListVersionKey, Value(kToolReleaseNumber));
  prefs.setValue(kJobHistoryKey, Value(history));
  prefs.synchronize();

  // The daily job's log, in the private /var/log of this process; its date
  // is the run's end, as the job's own run would leave it.
  const char* log = "/var/log/daily.out";
  FILE* out = fopen(log, "w");
  if (!out) return;
  fputs("/etc/cron.daily/apt-compat:\n"
        "/etc/cron.daily/dpkg:\n"
        "  Backed up /var/lib/dpkg/status to /var/backups/dpkg.status.0\n"
        "/etc/cron.daily/logrotate:\n"
        "  Rotated syslog, auth.log, kern.log\n"
        "/etc/cron.daily/man-db:\n"
        "  Updated the manual page index (2 new pages)\n",
        out);
  fclose(out);
  struct timeval times[2] = {{dailyEnd, 0}, {dailyEnd, 0}};
  utimes(log, times);
}

// Publishes a run of the job named `name`, started today at HH:MM, as its
// runner would, and announces it; the run lasts as long as `file`.
bool publishRun(SettingsWindow& window, const std::string& name, int hour, int minute,
                PublishedRunFile* file) {
  for (int row = 0; row < window.jobModel->rowCount(); ++row) {
    if (window.jobModel->summary(row).name != name) continue;
    time_t now = time(nullptr);
    struct tm started;
    localtime_r(&now, &started);
    started.tm_hour = hour;
    started.tm_min = minute;
    started.tm_sec = 0;
    started.tm_isdst = -1;
    PublishedRun run;
    run.runID = 0x5eed;
    run.jobID = window.jobModel->summary(row).id;
    run.jobName = name;
    run.runner = kRunnerRunOne;
    run.runnerPid = getpid();
    run.startDate = double(mktime(&started)) - kReferenceInstantUnixSeconds;
    std::string error;
    if (!file->publish(publishedRunsDirectory(), run, &error)) {
      fprintf(stderr, "cannot publish the run: %s\n", error.c_str());
      return false;
    }
    return defaultDistributedCenter().postNotificationName(kRunStateChangedNotification);
  }
  fprintf(stderr, "no job named %s\n", name.c_str());
  return false;
}

// Gives this process a private mount table with an empty /var/log of its
// own, so the jobs' logs can be named by their system paths without any
// file of the machine being read or written.
bool privateVarLog() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("private mount table");
    return false;
  }
  if (mount("tolvern-screenshots", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    perror("/var/log");
    return false;
  }
  return true;
}

int run(const QString& output) {
  testing::TempRoot root;
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  root.makeDirs("/var/run");
  root.makeDirs("/bus");
  testing::PrivateBus bus(root.at("/bus"));
  if (!bus.running()) return 1;
  bus.exportAsSystemBus();
  fillStore(root);
  root.writeFile("/run/tolvern-test/idle-ms", "754000\n");

  QSettings state(QString::fromStdString(root.at("/state.ini")), QSettings::IniFormat);
  BackendOptions options;
  options.toolPath = testing::builtProgram("TolvernTool");
  options.busAddress = bus.address();
  SettingsWindow window(options, state);
  window.resize(1040, 640);
  window.move(40, 40);
  window.show();
  window.start();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  for (int i = 0; i < 200 && (window.jobModel->rowCount() == 0 || window.busy()); ++i)
    QTest::qWait(50);
  // The weekly job runs now, started by hand this morning (Run Now): its
  // runner publishes it as the real one does.
  PublishedRunFile weeklyRun;
  if (!publishRun(window, "Weekly Unix Maintenance", 9, 41, &weeklyRun)) return 1;
  for (int i = 0; i < 100 && window.jobModel->activity(1) == nullptr; ++i) QTest::qWait(50);
  for (int i = 0; i < 100 && window.serviceLine->text() == "…"; ++i) QTest::qWait(50);
  window.selectJob(0);
  bool ok = grab(window, output + "/settings-window.png");

  window.editJob();
  if (!QTest::qWaitForWindowExposed(window.jobDialog)) return 1;
  window.jobDialog->move(window.x() + (window.width() - window.jobDialog->width()) / 2,
                         window.y() + 60);
  // Slips of the keyboard: each field wrong is told at once.
  window.jobDialog->programField->setText("bin/run-parts");
  window.jobDialog->logFileField->clear();
  window.jobDialog->accept();
  ok = grab(*window.jobDialog, output + "/settings-job-dialog.png") && ok;
  window.jobDialog->reject();

  window.tabs->setCurrentIndex(1);
  ok = grab(window, output + "/settings-history.png") && ok;
  window.tabs->setCurrentIndex(2);
  window.showReport();
  for (int i = 0; i < 200 && window.reportView->toPlainText().isEmpty(); ++i) QTest::qWait(50);
  // The paths as an installed system has them: the temporary root and the
  // build folder are the pictures' own.
  QString report = window.reportView->toPlainText();
  report.replace(QString::fromStdString(root.path()), QString());
  report.replace(QString::fromStdString(testing::builtProgram("TolvernTool")),
                 QStringLiteral("/usr/sbin/TolvernTool"));
  window.reportView->setPlainText(report);
  ok = grab(window, output + "/settings-service.png") && ok;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tolvern::settings

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 64;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "%s: run it as root (the tool acts as root in its temporary root)\n", argv[0]);
    return 1;
  }
  // Before any thread starts: a process with threads cannot unshare its mounts.
  if (!tolvern::settings::privateVarLog()) return 1;
  QApplication application(argc, argv);
  QApplication::setWindowIcon(tolvern::settings::applicationIcon());
  return tolvern::settings::run(QString::fromLocal8Bit(argv[1]));
}
