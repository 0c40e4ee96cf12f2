/*
 * Checks the environment a job receives, from the flat text of single values up to the complete
 * variable list. A table drives the flatConfigText cases, and the remaining tests call one
 * function each on small inputs. The buildJobEnvironment tests look at full, minimal and
 * empty-valued input, which together cover when each TOLVERN_CONFIG variable appears.
 */
#include "jobs/job_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/plist_xml.h"

namespace tolvern {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Makes one configuration entry in the shape flatConfigText reads; cases that need a malformed
// entry build their dictionary by hand instead.
Value entry(Value label, Value varString) {
  return Value(Dictionary{{"description", std::move(label)}, {"varString", std::move(varString)}});
}

struct FlatCase {
  const char* name;
  Dictionary varValues;
  // Holds no value when the case expects no text at all, which differs from expecting an empty
  // string.
  std::optional<std::string> expected;
};

TEST(FlatConfigText, FormsOneItemPerEntryThatHasAValue) {
  // In the number cases, a bare 3 or true yields nothing, while the array 1, -2, true yields
  // "1:-2:1", because elements go through flatValueText and true is written as 1.
  const FlatCase cases[] = {
      {"array and string in enumeration order",
       Dictionary{{"langs", entry("Languages", Array{"en", "fr"})}, {"days", entry("Days", "30")}},
       "Languages:en:fr::Days:30"},
      {"dictionary pairs keep their order",
       Dictionary{{"o", entry("Opts", Dictionary{{"b", 2}, {"a", 1}})}}, "Opts:b=2:a=1"},
      {"only entry an empty string", Dictionary{{"x", entry("X", "")}}, std::nullopt},
      {"empty array and dictionary give no item",
       Dictionary{{"a", entry("A", Array{})}, {"d", entry("D", Dictionary{})}}, std::nullopt},
      {"numbers, booleans, dates and data give no item",
       Dictionary{{"n", entry("N", 3)}, {"b", entry("B", true)}, {"t", entry("T", Date{5})},
                  {"d", entry("D", Data{{1, 2}})}, {"s", entry("S", "kept")}},
       "S:kept"},
      {"array of numbers in decimal", Dictionary{{"n", entry("Nums", Array{1, -2, true})}},
       "Nums:1:-2:1"},
      {"entry without varString or not a dictionary",
       Dictionary{{"a", Value(Dictionary{{"description", "A"}})}, {"b", Value("loose")},
                  {"c", entry("C", "v")}},
       "C:v"},
      {"missing label", Dictionary{{"a", Value(Dictionary{{"varString", "v"}})}}, "(null):v"},
      {"nothing escaped", Dictionary{{"a", entry("L:x", Array{"p=q", "r:s"})}}, "L:x:p=q:r:s"},
  };
  for (const FlatCase& c : cases) {
    // Adds the case name to a failure message, since all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flatConfigText(c.varValues), c.expected);
  }
}

TEST(FlatValueText, NestedValuesGetAReadableDescription) {
  EXPECT_EQ(flatValueText(Value(Array{"a", 1})), "(a, 1)");
  EXPECT_EQ(flatValueText(Value(Dictionary{{"k", "v"}})), "{k = v;}");
  EXPECT_EQ(flatValueText(Value(Data{{0xab}})), "<ab>");
}

TEST(SetEnvironmentVariable, ReplacesOnlyTheExactName) {
  // The decoys come first, so a match by prefix would hit one of them.
  std::vector<std::string> env{"AB=2", "A", "A=1", "B=3"};
  // The value contains "=" itself, which must survive: the name ends at the first "=", giving
  // "A=x=y".
  setEnvironmentVariable(env, "A", "x=y");
  setEnvironmentVariable(env, "C", "");
  // ElementsAre also checks order: the replaced entry keeps its place, and the new name with an
  // empty value is appended as "C=".
  EXPECT_THAT(env, ElementsAre("AB=2", "A", "A=x=y", "B=3", "C="));
}

TEST(BuildJobEnvironment, SetsTheVariablesOnTheInheritedOnes) {
  Dictionary values{{"d", entry("Days", "30")}};
  // The input holds a pointer to the dictionary, so values has to outlive it.
  JobEnvironmentInput input{"Daily", "/var/log/daily.out", "ID-1", &values};
  std::vector<std::string> env =
      buildJobEnvironment({"PATH=/bin", "TOLVERN_JOB_NAME=stale"}, input);
  EXPECT_THAT(env, Contains("PATH=/bin"));
  EXPECT_THAT(env, Contains("TOLVERN_JOB_NAME=Daily"));
  EXPECT_THAT(env, Not(Contains("TOLVERN_JOB_NAME=stale")));
  EXPECT_THAT(env, Contains("TOLVERN_LOG_FILE=/var/log/daily.out"));
  EXPECT_THAT(env, Contains("TOLVERN_JOB_ID=ID-1"));
  EXPECT_THAT(env, Contains("TOLVERN_CONFIG=Days:30"));
  // Compares against the writer's own output, so this checks that the right values are passed on,
  // not the XML format.
  EXPECT_THAT(env, Contains("TOLVERN_CONFIG_PLIST=" + writeXmlPropertyList(Value(values))));
  EXPECT_THAT(env, Contains(::testing::StartsWith("TOLVERN_CONFIG_PERL={")));
}

TEST(BuildJobEnvironment, WithoutInheritanceHoldsOnlyTheJobVariables) {
  JobEnvironmentInput input{std::nullopt, "/l", std::nullopt, nullptr};
  // The exact match proves that no job identifier or configuration variable is added when the
  // input lacks them, and that a missing name becomes an empty value.
  EXPECT_THAT(buildJobEnvironment({}, input),
              ElementsAre("TOLVERN_JOB_NAME=", "TOLVERN_LOG_FILE=/l"));
}

TEST(BuildJobEnvironment, EmptyStringValueKeepsPlistAndPerlForms) {
  Dictionary values{{"x", entry("X", "")}};
  JobEnvironmentInput input{"J", "/l", "I", &values};
  std::vector<std::string> env = buildJobEnvironment({}, input);
  // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
  // when the entry begins with the prefix. The "=" in the prefix keeps the PLIST and PERL
  // variables from matching.
  for (const std::string& e : env) EXPECT_NE(e.rfind("TOLVERN_CONFIG=", 0), 0u) << e;
  EXPECT_THAT(env, Contains(::testing::StartsWith("TOLVERN_CONFIG_PLIST=<?xml")));
  EXPECT_THAT(env, Contains(::testing::StartsWith("TOLVERN_CONFIG_PERL=")));
}

}  // namespace
}  // namespace tolvern
