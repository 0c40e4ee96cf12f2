#include "frontend/text_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tolvern::frontend {
namespace {

// NAME may be cut to 6 (comfortably 10), then NOTE to 4; FLAG is left out
// first, then SIZE.
const std::vector<TableColumn> kColumns = {
    {"NAME", 6, 10, 0, 1}, {"SIZE", 0, 0, 2}, {"FLAG", 0, 0, 1}, {"NOTE", 4, 4, 0, 2}};

const std::vector<std::vector<TableCell>> kRows = {
    {{"Daily Unix Maintenance", ""}, {"12", ""}, {"yes", ""}, {"running", "\x1b[0;32m"}},
    {{"Clean", ""}, {"7", ""}, {"no", ""}, {"", ""}},
};

std::vector<size_t> lineWidths(const std::string& text) {
  std::vector<size_t> widths;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) widths.push_back(displayWidth(line));
  return widths;
}

TEST(TextTableTest, FitsTheWidthByCuttingThenLeavingOutThenCuttingToTheMinimum) {
  struct Case {
    std::optional<size_t> width;
    std::string table;
  } cases[] = {
      {std::nullopt,
       "NAME                    SIZE  FLAG  NOTE\n"
       "Daily Unix Maintenance  12    yes   running\n"
       "Clean                   7     no\n"},
      {43,  // exactly wide enough
       "NAME                    SIZE  FLAG  NOTE\n"
       "Daily Unix Maintenance  12    yes   running\n"
       "Clean                   7     no\n"},
      {36,  // the name is cut first, down to its comfortable width
       "NAME             SIZE  FLAG  NOTE\n"
       "Daily Unix Mai…  12    yes   running\n"
       "Clean            7     no\n"},
      {27,  // with the name at 10 and the note at 4 still too wide: FLAG goes,
            // and the name takes the room left (the blank before the cut goes)
       "NAME          SIZE  NOTE\n"
       "Daily Unix…   12    running\n"
       "Clean         7\n"},
      {20,  // SIZE goes too; the name is cut before the note
       "NAME         NOTE\n"
       "Daily Unix…  running\n"
       "Clean\n"},
      {14,  // the name at its minimum, then the note cut as well
       "NAME    NOTE\n"
       "Daily…  runni…\n"
       "Clean\n"},
      {10,  // cannot fit: everything at its minimum
       "NAME    NOTE\n"
       "Daily…  run…\n"
       "Clean\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width ? std::to_string(*c.width) : "no width");
    TableStyle style;
    style.width = c.width;
    const std::string table = renderTable(kColumns, kRows, style);
    EXPECT_EQ(table, c.table);
    if (c.width && *c.width >= 14) {
      for (size_t w : lineWidths(table)) EXPECT_LE(w, *c.width);
    }
  }
}

TEST(TextTableTest, ColoursWrapTheTextAndCountInNoWidth) {
  TableStyle style;
  style.colour = true;
  style.width = 36;
  EXPECT_EQ(renderTable(kColumns, kRows, style),
            "NAME             SIZE  FLAG  NOTE\n"
            "Daily Unix Mai…  12    yes   \x1b[0;32mrunning\x1b[0m\n"
            "Clean            7     no\n");
  style.colour = false;
  style.ellipsis = "...";
  EXPECT_EQ(renderTable(kColumns, kRows, style),
            "NAME             SIZE  FLAG  NOTE\n"
            "Daily Unix M...  12    yes   running\n"
            "Clean            7     no\n");
}

TEST(TextTableTest, CutsByCodePointsAndDropsBlanksBeforeTheEllipsis) {
  EXPECT_EQ(cutToWidth("Sauvegarde été", 12, "\u2026"), "Sauvegarde\u2026");  // no blank before it
  EXPECT_EQ(cutToWidth("été comme hiver", 5, "\u2026"), "été\u2026");
  EXPECT_EQ(displayWidth("été"), 3u);
  EXPECT_EQ(cutToWidth("short", 5, "\u2026"), "short");
  EXPECT_EQ(cutToWidth("abcdef", 2, "..."), "ab");
}

}  // namespace
}  // namespace tolvern::frontend
