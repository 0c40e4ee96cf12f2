// The application's icon (the SVG installed for the desktop), rendered for
// the window at the sizes a desktop asks for.
#pragma once

#include <QIcon>

namespace tolvern::settings {

QIcon applicationIcon();

}  // namespace tolvern::settings
