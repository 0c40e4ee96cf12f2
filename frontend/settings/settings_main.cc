// tolvern-settings: the desktop front-end of Tolvern.
#include <stdio.h>
#include <unistd.h>

#include <cstdint>

#include <QApplication>
#include <QSettings>

#include "frontend/settings/app_icon.h"
#include "frontend/settings/settings_window.h"
#include "jobs/probes.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolvern Settings"));
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setDesktopFileName(QStringLiteral("com.orvane.TolvernSettings"));
  QApplication::setWindowIcon(tolvern::settings::applicationIcon());
  // What the probes cannot read shows in the window's own words.
  tolvern::setProbeFailureReporting(tolvern::ProbeFailureReporting::kQuiet);

  // "--run <id>": a click on a desktop notification of that run.
  uint64_t run = 0;
  const QStringList arguments = QApplication::arguments();
  for (int i = 1; i + 1 < arguments.size(); ++i) {
    bool read = false;
    if (arguments[i] == QStringLiteral("--run")) run = arguments[i + 1].toULongLong(&read, 16);
    if (!read) run = 0;
    if (run != 0) break;
  }

  QSettings state;
  bool jobStillRunning = false;
  int status;
  {
    tolvern::settings::SettingsWindow window({}, state);
    window.show();
    if (run != 0) window.showRunWhenLoaded(run);
    window.start();
    status = application.exec();
    jobStillRunning = window.backend().running();
    if (jobStillRunning) {
      // The person chose to quit while a job runs: the job and the tool
      // watching it go on by themselves, so do not wait for them here.
      state.sync();
      fflush(nullptr);
      _exit(status);
    }
  }
  return status;
}
