#include "frontend/terminal_output.h"

#include <gtest/gtest.h>

#include <map>

namespace tolvern::frontend {
namespace {

OutputTarget describe(bool terminal, std::map<std::string, std::string> env,
                      std::optional<size_t> width = 120) {
  return describeOutput(terminal, width, true, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

using Pagers = std::vector<std::vector<std::string>>;

// As systemctl decides: a pager, colours and a width only on a terminal;
// $PAGER first (its words), "" or "cat" for none; NO_COLOR and a dumb
// terminal honoured; $COLUMNS wins over the terminal's own width.
TEST(TerminalOutputTest, PagerColoursAndWidthFollowTheTerminalAndTheEnvironment) {
  const Pagers fallbacks = {{"pager"}, {"less"}, {"more"}};
  struct Case {
    const char* what;
    bool terminal;
    std::map<std::string, std::string> env;
    Pagers pagers;
    bool colour;
    std::optional<size_t> width;
  } cases[] = {
      {"a terminal", true, {}, fallbacks, true, 120},
      {"a pipe", false, {}, {}, false, std::nullopt},
      {"a pipe with COLUMNS", false, {{"COLUMNS", "60"}}, {}, false, 60},
      {"COLUMNS on a terminal", true, {{"COLUMNS", "72"}}, fallbacks, true, 72},
      {"COLUMNS not a number", true, {{"COLUMNS", "wide"}}, fallbacks, true, 120},
      {"PAGER", true, {{"PAGER", "most -s"}}, {{"most", "-s"}, {"pager"}, {"less"}, {"more"}}, true, 120},
      {"PAGER empty", true, {{"PAGER", ""}}, {}, true, 120},
      {"PAGER cat", true, {{"PAGER", "cat"}}, {}, true, 120},
      {"NO_COLOR", true, {{"NO_COLOR", "1"}}, fallbacks, false, 120},
      {"NO_COLOR empty", true, {{"NO_COLOR", ""}}, fallbacks, true, 120},
      {"a dumb terminal", true, {{"TERM", "dumb"}}, {}, false, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputTarget t = describe(c.terminal, c.env);
    EXPECT_EQ(t.terminal, c.terminal);
    EXPECT_EQ(t.pagers, c.pagers);
    EXPECT_EQ(t.colour, c.colour);
    EXPECT_EQ(t.width, c.width);
  }
  EXPECT_EQ(describe(true, {}, std::nullopt).width, 80u);  // a terminal that does not tell
}

}  // namespace
}  // namespace tolvern::frontend
