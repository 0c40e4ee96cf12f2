#include "frontend/settings/text_colors.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tolvern::settings {
namespace {

constexpr double kReadableContrast = 4.5;

double channel(double value) {
  return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& color) {
  QColor c = color.toRgb();
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor problemTextColor(const QPalette& palette) {
  const QColor background = palette.color(QPalette::Active, QPalette::Window);
  const bool dark = luminance(background) < 0.18;
  // One red, moved towards black or white until it reads.
  QColor color = QColor::fromHsl(4, 180, dark ? 150 : 95);
  for (int step = 0; step < 40 && contrastRatio(color, background) < kReadableContrast; ++step) {
    int lightness = std::clamp(color.lightness() + (dark ? 5 : -5), 0, 255);
    color = QColor::fromHsl(color.hslHue(), color.hslSaturation(), lightness);
  }
  if (contrastRatio(color, background) < kReadableContrast)
    color = palette.color(QPalette::Active, QPalette::WindowText);
  return color;
}

void showAsProblem(QWidget* widget, bool problem) {
  // Only the text colour is the widget's own; every other role follows its
  // parent, and so does the text colour again once it is no problem.
  QPalette palette;
  if (problem) {
    QWidget* parent = widget->parentWidget();
    QColor text = problemTextColor(parent ? parent->palette() : QPalette());
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
      palette.setColor(group, QPalette::WindowText, text);
  }
  widget->setPalette(palette);
  widget->setProperty("problem", problem);
}

void refreshProblemColors(QWidget* top) {
  for (QWidget* widget : top->findChildren<QWidget*>()) {
    QVariant problem = widget->property("problem");
    if (problem.isValid()) showAsProblem(widget, problem.toBool());
  }
}

}  // namespace tolvern::settings
