// TolvernUninstaller: removes Tolvern through the "UninstallTool" of its own
// bundle, with an administrator's authorization.
#include <QApplication>

#include "uninstaller/uninstall_controller.h"
#include "uninstaller/uninstaller_window.h"

// Connects the window to the controller before awakeFromNib, then runs the event loop until the
// controller's callback quits it. Without a main bundle the controller gets the path /nonexistent.
// Declared last, the window is destroyed before the controller it points to.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tolvern Uninstaller"));
  QApplication::setDesktopFileName(QStringLiteral("com.orvane.TolvernUninstaller"));
  std::optional<tolvern::Bundle> bundle = tolvern::Bundle::mainBundle();
  tolvern::UninstallController controller(
      std::make_unique<tolvern::AuthorizerAuthorization>(tolvern::kUninstallRightName),
      bundle ? *bundle : tolvern::Bundle("/nonexistent"), [] { QCoreApplication::quit(); });
  tolvern::UninstallerWindow window;
  window.connectTo(controller);
  controller.awakeFromNib();
  return application.exec();
}
