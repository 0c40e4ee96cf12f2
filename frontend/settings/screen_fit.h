// Keeping a window on its screen: what the screen leaves free for a window
// (panels and the window manager's frame aside), and moving a window into
// it.
#pragma once

#include <QRect>

class QWidget;

namespace tolvern::settings {

/// The area of `window`'s screen (the primary one before it is shown) that
/// its contents can take: the screen's available geometry less what a
/// window manager's frame (title bar, borders) may need. Empty when there
/// is no screen.
QRect freeScreenArea(const QWidget* window);

/// Moves `window` so that it lies within freeScreenArea, when it does not
/// already; centred then.
void moveIntoScreen(QWidget* window);

}  // namespace tolvern::settings
