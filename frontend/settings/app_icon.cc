/*
 * Paints one SVG resource at several sizes and collects the pixmaps in a QIcon; when the SVG does
 * not load, the caller gets a null icon.
 */
#include "frontend/settings/app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The resources of a static library are registered by hand.
static void registerResources() { Q_INIT_RESOURCE(settings); }

namespace tolvern::settings {

QIcon applicationIcon() {
  registerResources();
  QSvgRenderer renderer(QStringLiteral(":/com.orvane.TolvernSettings.svg"));
  QIcon icon;
  if (!renderer.isValid()) return icon;
  for (int size : {16, 22, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    // The painter has to release the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace tolvern::settings
