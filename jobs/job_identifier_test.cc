/*
 * Checks the text form and the uniqueness of generated identifiers over many samples.
 */
#include "jobs/job_identifier.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tolvern {
namespace {

TEST(JobIdentifierTest, IsUpperCaseVersion4UuidText) {
  // The third group must start with the version digit 4, the fourth with 8, 9, A or B.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string id = newJobIdentifier();
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(JobIdentifierTest, IdentifiersDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(seen.insert(newJobIdentifier()).second);
}

}  // namespace
}  // namespace tolvern
