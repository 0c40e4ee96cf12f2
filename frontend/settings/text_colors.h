// Colours of the window's own texts, taken from the palette in use, so
// that they read as well on a dark desktop theme as on a light one.
#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace tolvern::settings {

/// The contrast ratio of two colours as the accessibility guidelines
/// (WCAG 2) count it: from 1 (none) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

/// A red for refusals and failures that keeps at least 4.5:1 of contrast
/// against the window background of `palette` (darker on a light
/// background, lighter on a dark one).
QColor problemTextColor(const QPalette& palette);

/// Gives `widget`'s text the problem colour of its parent's palette
/// (`problem`), or that palette's own text colour again.
void showAsProblem(QWidget* widget, bool problem);

/// Works the colours of showAsProblem out again for every widget in `top`
/// that has them: for a window whose palette changed (a new desktop theme).
void refreshProblemColors(QWidget* top);

}  // namespace tolvern::settings
