// Tables of text for a terminal: columns padded to their widest cell, two
// blanks apart, fitted to a width when one is given. To fit, the columns
// that may be left out are left out in their order for as long as the table
// would not fit with its cut columns at their comfortable widths; then the
// columns that may be cut are cut (their texts end in an ellipsis) as far as
// needed, those of the first rank first, each down to its minimum; a table
// that is still too wide is shown so. A cell may carry a colour, shown only
// when colours are asked for and never counted in a width.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvern::frontend {

struct TableColumn {
  std::string title;
  /// Narrowest width a cut leaves; 0: never cut.
  size_t minimumWidth = 0;
  /// The width a cut may leave before columns are left out instead.
  size_t comfortableWidth = 0;
  /// 1 is left out first, 2 next, ...; 0: never left out.
  int leaveOutOrder = 0;
  /// Columns of rank 1 are cut first, down to their minimum, then rank 2...
  int cutRank = 1;
};

struct TableCell {
  std::string text;
  /// An SGR sequence ("\x1b[0;32m"), or empty.
  std::string colour;
};

struct TableStyle {
  /// The widest a line may be; none: as wide as the cells are.
  std::optional<size_t> width;
  bool colour = false;
  /// "…" where the terminal shows UTF-8, else "...".
  std::string ellipsis = "\u2026";
};

/// The table: a line of titles, then one line per row (each with a cell per
/// column), without trailing blanks.
std::string renderTable(const std::vector<TableColumn>& columns,
                        const std::vector<std::vector<TableCell>>& rows, const TableStyle& style);

/// The width `text` takes on a terminal: its code points.
size_t displayWidth(const std::string& text);

/// `text` cut to at most `width` columns, ending in `ellipsis` when cut.
std::string cutToWidth(const std::string& text, size_t width, const std::string& ellipsis);

}  // namespace tolvern::frontend
