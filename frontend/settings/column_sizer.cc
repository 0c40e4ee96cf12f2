/*
 * Keeps a table's column widths fitted by recomputing them whenever the model, the viewport's
 * width, the font or the style changes. Model signals and the event filter both lead to the same
 * fitting step, which first gives each column its minimum and then divides what is left among the
 * stretching ones. The header's own resizing is switched off, so that only these widths apply.
 */
#include "frontend/settings/column_sizer.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>
#include <algorithm>

namespace tolvern::settings {

// The signals are taken from the model the view has at this moment; a model set later would not be
// followed. The stretching numbers index the widths unchecked, so they must be columns of that
// model.
ColumnSizer::ColumnSizer(QTableView* view, std::vector<int> stretching)
    : QObject(view), view_(view), stretching_(std::move(stretching)) {
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->horizontalHeader()->setStretchLastSection(false);
  view->viewport()->installEventFilter(this);
  view->installEventFilter(this);
  QAbstractItemModel* model = view->model();
  auto later = [this] { fit(); };
  connect(model, &QAbstractItemModel::modelReset, this, later);
  connect(model, &QAbstractItemModel::layoutChanged, this, later);
  connect(model, &QAbstractItemModel::rowsInserted, this, later);
  connect(model, &QAbstractItemModel::rowsRemoved, this, later);
  connect(model, &QAbstractItemModel::dataChanged, this, later);
  connect(model, &QAbstractItemModel::headerDataChanged, this, later);
}

void ColumnSizer::fit() {
  // Resizing a section can bring a scroll bar in or out, which resizes the viewport and leads back
  // here; the flag stops that recursion.
  if (fitting_) return;
  fitting_ = true;
  QHeaderView* header = view_->horizontalHeader();
  QAbstractItemView* cells = view_;  // its size hints are public here
  const int columns = header->count();
  std::vector<int> widths(static_cast<size_t>(columns));
  int taken = 0;
  for (int c = 0; c < columns; ++c) {
    bool stretches = std::find(stretching_.begin(), stretching_.end(), c) != stretching_.end();
    int title = header->sectionSizeHint(c);
    widths[static_cast<size_t>(c)] = stretches ? title : std::max(title, cells->sizeHintForColumn(c));
    taken += widths[static_cast<size_t>(c)];
  }
  // What is left goes to the stretching columns, so that they end as equal
  // as their titles let them: a column whose title is wider than an equal
  // share keeps its title's width, the others share the rest.
  int room = view_->viewport()->width() - taken;
  // With a viewport of 500, a plain column of 100 and stretching titles of 50 and 250, the pool is
  // 400 and the share 200. The title of 250 is wider, so it drops out, leaving 150 for the other
  // column.
  if (room > 0) {
    std::vector<int> sharing = stretching_;
    int pool = room;
    for (int c : sharing) pool += widths[static_cast<size_t>(c)];
    bool settled = false;
    while (!settled && !sharing.empty()) {
      settled = true;
      int share = pool / static_cast<int>(sharing.size());
      for (auto it = sharing.begin(); it != sharing.end(); ++it) {
        if (widths[static_cast<size_t>(*it)] <= share) continue;
        pool -= widths[static_cast<size_t>(*it)];
        sharing.erase(it);
        settled = false;
        // The erase invalidates the iterator and the share is out of date, so the search starts
        // again with the smaller pool.
        break;
      }
    }
    for (size_t i = 0; i < sharing.size(); ++i) {
      // Dividing by the columns still to come loses no pixel to rounding: 101 over two columns
      // gives 50 and 51.
      int share = pool / static_cast<int>(sharing.size() - i);
      widths[static_cast<size_t>(sharing[i])] = share;
      pool -= share;
    }
  }
  for (int c = 0; c < columns; ++c)
    if (header->sectionSize(c) != widths[static_cast<size_t>(c)])
      header->resizeSection(c, widths[static_cast<size_t>(c)]);
  fitting_ = false;
}

bool ColumnSizer::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == view_->viewport() && event->type() == QEvent::Resize) ||
      (watched == view_ && (event->type() == QEvent::FontChange ||
                            event->type() == QEvent::StyleChange ||
                            event->type() == QEvent::Show)))
    fit();
  // The base filter lets the event go on, so the view still handles it itself.
  return QObject::eventFilter(watched, event);
}

}  // namespace tolvern::settings
