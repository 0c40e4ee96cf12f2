/*
 * Lays out rows as text columns fitted to an optional width limit. fittedWidths settles one width
 * per column, and renderTable cuts and pads the titles and each row to those same widths, so the
 * columns line up. Widths count UTF-8 code points, not bytes, and a column of width 0 is skipped.
 */
#include "frontend/text_table.h"

#include <algorithm>

namespace tolvern::frontend {
namespace {

constexpr size_t kGap = 2;
constexpr char kColourOff[] = "\x1b[0m";

// The first `count` code points of `text`.
std::string prefixOf(const std::string& text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls between code points: the first
    // two of "aéb" are the three bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

// How wide each column is shown, 0 for one left out.
std::vector<size_t> fittedWidths(const std::vector<TableColumn>& columns,
                                 const std::vector<std::vector<TableCell>>& rows,
                                 std::optional<size_t> limit) {
  const size_t n = columns.size();
  std::vector<size_t> natural(n), comfortable(n), minimal(n);
  for (size_t i = 0; i < n; ++i) {
    natural[i] = displayWidth(columns[i].title);
    for (const auto& row : rows)
      if (i < row.size()) natural[i] = std::max(natural[i], displayWidth(row[i].text));
    const TableColumn& c = columns[i];
    // A minimumWidth of 0 keeps the column from being narrowed at all. Natural 30, minimum 10 and
    // comfortable 20 stay as they are; with natural 8 all three become 8.
    minimal[i] = c.minimumWidth ? std::min(natural[i], c.minimumWidth) : natural[i];
    comfortable[i] = std::min(natural[i], std::max(minimal[i], c.comfortableWidth));
  }
  std::vector<bool> shown(n, true);
  // Gaps count only between shown columns: widths 10, 5 and 8 take 23 + 2 * 2 = 27.
  auto total = [&](const std::vector<size_t>& widths) {
    size_t sum = 0, count = 0;
    for (size_t i = 0; i < n; ++i)
      if (shown[i]) sum += widths[i], ++count;
    return count ? sum + kGap * (count - 1) : 0;
  };
  if (!limit) return natural;
  // Columns are left out, in their order and from the right, only while the
  // others cut to their comfortable widths do not fit.
  int lastOrder = 0;
  for (const TableColumn& c : columns) lastOrder = std::max(lastOrder, c.leaveOutOrder);
  // Starts at 1, so a column of order 0 is not left out.
  for (int order = 1; order <= lastOrder && total(comfortable) > *limit; ++order)
    for (size_t i = n; i-- > 0 && total(comfortable) > *limit;)
      if (columns[i].leaveOutOrder == order) shown[i] = false;
  std::vector<size_t> widths = natural;
  int lastRank = 0;
  for (const TableColumn& c : columns) lastRank = std::max(lastRank, c.cutRank);
  // A rank at a time, a column at a time: the one furthest above its minimum.
  for (int rank = 1; rank <= lastRank; ++rank) {
    // For widths 30 and 20 of one rank, minimums 10 and 15 and a limit of 40, the total is 52: the
    // first column gives up 12 and ends at 18. On a tie the leftmost column is cut.
    while (total(widths) > *limit) {
      size_t best = n;
      for (size_t i = 0; i < n; ++i)
        if (shown[i] && columns[i].cutRank == rank && widths[i] > minimal[i] &&
            (best == n || widths[i] - minimal[i] > widths[best] - minimal[best]))
          best = i;
      // Every column of this rank is at its minimum. If later ranks cannot give enough either, the
      // table stays wider than the limit.
      if (best == n) break;
      --widths[best];
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (!shown[i]) widths[i] = 0;
  return widths;
}

}  // namespace

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

std::string cutToWidth(const std::string& text, size_t width, const std::string& ellipsis) {
  if (displayWidth(text) <= width) return text;
  const size_t ellipsisWidth = displayWidth(ellipsis);
  if (width <= ellipsisWidth) return prefixOf(text, width);
  std::string kept = prefixOf(text, width - ellipsisWidth);
  // Dropping blanks before the ellipsis can leave the result narrower than asked: "installing now"
  // cut to 12 with "…" becomes "installing…", 11 wide.
  kept.erase(kept.find_last_not_of(' ') + 1);
  return kept + ellipsis;
}

std::string renderTable(const std::vector<TableColumn>& columns,
                        const std::vector<std::vector<TableCell>>& rows, const TableStyle& style) {
  const std::vector<size_t> widths = fittedWidths(columns, rows, style.width);
  size_t lastShown = 0;
  for (size_t i = 0; i < columns.size(); ++i)
    if (widths[i]) lastShown = i;
  auto line = [&](const std::vector<TableCell>& cells) {
    std::string text, pending;  // blanks are written only before a cell that follows
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!widths[i]) continue;
      const TableCell empty;
      // A row with fewer cells than columns is filled up with empty ones.
      const TableCell& cell = i < cells.size() ? cells[i] : empty;
      std::string shown = cutToWidth(cell.text, widths[i], style.ellipsis);
      if (!shown.empty()) {
        text += pending;
        pending.clear();
        if (style.colour && !cell.colour.empty()) {
          text += cell.colour + shown + kColourOff;
        } else {
          text += shown;
        }
      }
      // Measured on the text without its colour codes, which take no room on the screen. An empty
      // cell adds its full width, so later cells stay aligned.
      if (i != lastShown) pending.append(widths[i] - displayWidth(shown) + kGap, ' ');
    }
    return text + "\n";
  };
  std::vector<TableCell> titles;
  for (const TableColumn& c : columns) titles.push_back({c.title, ""});
  std::string text = line(titles);
  for (const auto& row : rows) text += line(row);
  return text;
}

}  // namespace tolvern::frontend
