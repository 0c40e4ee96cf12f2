// Arguments as one line of text: what the dialog shows parses back to the
// same words, and malformed lines are refused with a reason.
#include "frontend/settings/argument_text.h"

#include <gtest/gtest.h>

namespace tolvern::settings {
namespace {

// The lists hold what quoting could lose: no words at all, an empty word, both kinds of quote, a
// backslash, a dollar sign and a tab. A refused parse compares unequal to any list, so it fails
// here too, with its reason printed.
TEST(ArgumentText, WhatIsShownParsesBackToTheSameWords) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"-r"},
      {"/x/fix perms.pl", "-r"},
      {"it's", "", "a\"b", "back\\slash", "$HOME", "tab\there"},
  };
  for (const auto& words : lists) {
    std::string error;
    std::string text = argumentText(words);
    EXPECT_EQ(parseArgumentText(text, &error), words) << text << ": " << error;
  }
}

// Blanks at the ends or in a run make no empty words, while '' makes one; \n in double quotes
// keeps its backslash.
TEST(ArgumentText, ParsesTheQuotingPeopleType) {
  struct Row {
    const char* text;
    std::vector<std::string> words;
  } rows[] = {
      {"  -a   -b ", {"-a", "-b"}},
      {"\"two words\" one", {"two words", "one"}},
      {"\"say \\\"hi\\\"\" x", {"say \"hi\"", "x"}},
      {"\"keep \\n\"", {"keep \\n"}},
      {"a\\ b", {"a b"}},
      {"pre'quoted part'post", {"prequoted partpost"}},
      {"''", {""}},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(parseArgumentText(row.text, &error), row.words) << row.text << ": " << error;
  }
}

// In the second row the word "a" is complete before the fault, yet the result is still none.
TEST(ArgumentText, RefusesUnclosedQuotesAndATrailingBackslash) {
  struct Row {
    const char* text;
    const char* reason;
  } rows[] = {
      {"'open", "a single quote is not closed"},
      {"a \"open", "a double quote is not closed"},
      {"end\\", "a backslash ends the text"},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_FALSE(parseArgumentText(row.text, &error)) << row.text;
    EXPECT_EQ(error, row.reason);
  }
}

}  // namespace
}  // namespace tolvern::settings
