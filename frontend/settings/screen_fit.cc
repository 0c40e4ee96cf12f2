#include "frontend/settings/screen_fit.h"

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>

namespace tolvern::settings {
namespace {

// What a window manager's frame may take on each side.
constexpr QMargins kFrameAllowance(8, 36, 8, 8);

}  // namespace

QRect freeScreenArea(const QWidget* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return {};
  return screen->availableGeometry().marginsRemoved(kFrameAllowance);
}

void moveIntoScreen(QWidget* window) {
  QRect free = freeScreenArea(window);
  if (free.isEmpty()) return;
  QRect placed(window->pos(), window->size());
  if (free.contains(placed)) return;
  placed.moveCenter(free.center());
  // A window larger than the area keeps its top left corner on it.
  placed.moveLeft(std::max(placed.left(), free.left()));
  placed.moveTop(std::max(placed.top(), free.top()));
  window->move(placed.topLeft());
}

}  // namespace tolvern::settings
