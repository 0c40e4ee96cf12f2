// Takes the README's pictures of the uninstaller: the real window and
// controller, run on an X display (Xvfb in scripts/screenshots.sh), with an
// authorization that is granted without asking and a stand-in
// "UninstallTool" that only waits, so nothing is removed. The screen is read
// back from the display server, so each picture is what a person would see.
//
//   uninstaller_screenshots OUTPUT_FOLDER
//
// Writes uninstaller-window.png, uninstaller-progress.png and
// uninstaller-finished.png.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <fstream>

#include "uninstaller/uninstall_controller.h"
#include "uninstaller/uninstaller_window.h"

namespace tolvern {
namespace {

struct GrantedAuthorization : UninstallAuthorization {
  bool held = false;
  bool authorized() const override { return held; }
  bool preauthorize() override { return held = true; }
  bool externalForm(AuthorizationExternalForm* form) const override {
    std::fill(std::begin(form->bytes), std::end(form->bytes), 0);
    return held;
  }
  void revokeAuthorization() override { held = false; }
};

// The area of the main window as it is on the screen.
bool grab(const QWidget& window, const QString& file) {
  QTest::qWait(300);  // let the display server draw everything
  QRect area = window.frameGeometry();
  QPixmap shot = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  if (!shot.save(file)) {
    fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  printf("%s\n", qPrintable(file));
  return true;
}

DistributedNotification progress(double percent, const char* message) {
  return {kUninstallProgressNotification,
          Dictionary{{"Percent", Value(percent)}, {"Message", Value(message)}}, uid_t(0)};
}

int run(const QString& output) {
  char folder[] = "/tmp/tolvern-screenshots-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::string bundle = folder;
  mkdir((bundle + "/Resources").c_str(), 0755);
  {
    std::ofstream tool(bundle + "/UninstallTool");
    tool << "#!/bin/sh\nexec sleep 10\n";
  }
  chmod((bundle + "/UninstallTool").c_str(), 0755);
  std::ofstream(bundle + "/Resources/uninstall.plist") << "<plist/>\n";

  UninstallController controller(std::make_unique<GrantedAuthorization>(), Bundle(bundle),
                                 [] {});
  controller.setAlertFunction([](const QString&, const QString&, const QString&, bool) {});
  UninstallerWindow window;
  window.connectTo(controller);
  controller.awakeFromNib();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  bool ok = grab(window, output + "/uninstaller-window.png");

  controller.uninstall();
  if (!QTest::qWaitForWindowExposed(window.sheet)) return 1;
  controller.progressNotification(progress(39, "Removing tolvern (2.1.1) ..."));
  ok = grab(window, output + "/uninstaller-progress.png") && ok;

  controller.progressNotification(
      progress(100, "Tolvern has been removed, and dpkg has purged its package. Your job list, "
                    "history and logs are kept"));
  controller.taskFinished({false, 0});
  ok = grab(window, output + "/uninstaller-finished.png") && ok;
  system(("rm -rf '" + bundle + "'").c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tolvern

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 64;
  }
  return tolvern::run(QString::fromLocal8Bit(argv[1]));
}
