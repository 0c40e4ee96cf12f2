// Sizes the columns of a table to their contents in the font in use: each
// column as wide as its title and its texts need, except the stretching
// ones, which share the rest of the table's width. A stretching column is
// never narrower than its title; where even that does not fit, the table
// scrolls sideways. The sizes follow the texts, the width and the font.
#pragma once

#include <QObject>
#include <vector>

class QTableView;

namespace tolvern::settings {

class ColumnSizer : public QObject {
 public:
  /// Sizes the columns of `view` (which owns the sizer) from now on; its
  /// model must be set.
  ColumnSizer(QTableView* view, std::vector<int> stretching);

  /// Works the sizes out again now.
  void fit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTableView* view_;
  std::vector<int> stretching_;
  bool fitting_ = false;
};

}  // namespace tolvern::settings
