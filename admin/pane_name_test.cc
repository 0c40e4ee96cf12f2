#include "admin/pane_name.h"

#include <gtest/gtest.h>

#include "admin/pane_contract.h"

namespace tolvern {
namespace {

TEST(PaneNameTest, LinkNameIsTheGivenNameElseTolvernAndTheParent) {
  EXPECT_EQ(paneLinkName(std::nullopt, 4321), "Tolvern4321");
  EXPECT_EQ(paneLinkName(std::string("my%dpane"), 4321), "my%dpane");  // taken as it stands
  EXPECT_EQ(paneLinkName(std::string(""), 4321), "");
}

TEST(PaneNameTest, EscapesEveryByteOutsideLettersAndDigitsAndALeadingDigit) {
  struct Case {
    std::string link;
    std::string escaped;
  } cases[] = {
      {"Tolvern123", "Tolvern123"},
      {"", "_"},
      {"1abc", "_31abc"},
      {"a%db", "a_25db"},
      {"a_b", "a_5fb"},
      {"x.y-z", "x_2ey_2dz"},
      {"\xc3\xa9", "_c3_a9"},
      {std::string("a\0b", 3), "a_00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(escapeBusLabel(c.link), c.escaped);
    EXPECT_EQ(paneBusName(c.link), pane::kPaneBusNamePrefix + c.escaped);
  }
}

TEST(PaneNameTest, NamesBeyondTheBusLimitAreHashedApartFromAnyEscapedName) {
  const size_t room = 255 - std::string(pane::kPaneBusNamePrefix).size();
  std::string fits(room, 'a');
  EXPECT_EQ(paneBusName(fits), pane::kPaneBusNamePrefix + fits);

  std::string longer(room + 1, 'a');
  std::string hashed = paneBusName(longer);
  EXPECT_LE(hashed.size(), 255u);
  EXPECT_EQ(hashed.rfind(std::string(pane::kPaneBusNamePrefix) + "_h", 0), 0u);
  EXPECT_NE(paneBusName(longer + "b"), hashed);
  // Escaping never writes "_h", so no short name can meet a hashed one.
  EXPECT_NE(paneBusName(hashed.substr(std::string(pane::kPaneBusNamePrefix).size())), hashed);
  // A name that only grows past the limit by escaping is hashed too.
  EXPECT_EQ(paneBusName(std::string(room / 3 + 1, '%')).find("_25"), std::string::npos);
}

}  // namespace
}  // namespace tolvern
