/*
 * Runs whyNotStorable over a table of keys and values and expects either no reason or one that
 * begins with a given text. Accepted and refused values of the same key stand together, so a check
 * that grows too strict or too lax fails a row. It works on values in memory alone.
 */
#include "admin/stored_configuration.h"

#include <gtest/gtest.h>

#include "jobs/job_controller.h"

namespace tolvern {
namespace {

// Each row: a value under a key, and what the refusal names (empty: stored).
TEST(StoredConfigurationTest, RefusesWhatTheReadersCannotTakeAndNothingElse) {
  // Serves both as an item of a good list and, bare, as a value of the wrong kind.
  const Dictionary job{{"name", "Job"}, {"pathToScript", "/bin/true"}};
  const struct {
    const char* what;
    const char* key;
    // The row with a NUL gives the string's length, 3, because a string made from the literal
    // alone would end at the NUL and hold just "a".
    Value value;
    // Only the start of the reason, so a row can leave out the tail, such as "(an array of
    // dictionaries)".
    const char* refusal;
  } rows[] = {
      {"a list of jobs", kScheduledJobsKey, Value(Array{job, job}), ""},
      {"an empty list", kScheduledJobsKey, Value(Array{}), ""},
      {"a job's unknown keys and kinds pass",
       kScheduledJobsKey, Value(Array{Dictionary{{"name", 7}, {"mine", Array{Data{{1}}}}}}), ""},
      {"jobs as a dictionary", kScheduledJobsKey, Value(job),
       "\"Scheduled Jobs\" is a dictionary, not a list of jobs"},
      {"jobs as a string", kScheduledJobsKey, Value("jobs"),
       "\"Scheduled Jobs\" is a string, not a list of jobs"},
      {"a job that is no dictionary", kScheduledJobsKey, Value(Array{job, Value(1)}),
       "\"Scheduled Jobs\" is an array, not a list of jobs"},
      {"a name with U+FFFE", kScheduledJobsKey, Value(Array{Dictionary{{"name", "a\uFFFE"}}}),
       "\"Scheduled Jobs\" holds text that cannot be stored"},
      {"a NUL in an argument", kScheduledJobsKey,
       Value(Array{Dictionary{{"arguments", Array{std::string("a\0b", 3)}}}}),
       "\"Scheduled Jobs\" holds text that cannot be stored"},
      {"a control character in a key", kScheduledJobsKey,
       Value(Array{Dictionary{{"x\x1b", "y"}}}), "\"Scheduled Jobs\" holds text"},
      {"tab, line feed and carriage return are text", kScheduledJobsKey,
       Value(Array{Dictionary{{"name", "a\tb\nc\rd"}}}), ""},
      {"a history", kJobHistoryKey, Value(Array{Dictionary{{"Message", "m"}}}), ""},
      {"a history that is an integer", kJobHistoryKey, Value(3),
       "\"Job History\" is an integer, not an array"},
      {"a history message with U+FFFF", kJobHistoryKey,
       Value(Array{Dictionary{{"Message", "\uFFFF"}}}), "\"Job History\" holds text"},
      {"the switch", kHistoryAutoExpireEnableKey, Value(false), ""},
      {"the switch as a string", kHistoryAutoExpireEnableKey, Value("yes"),
       "\"History auto-expire enable\" is a string, not a boolean"},
      {"the switch as a number", kHistoryAutoExpireEnableKey, Value(1),
       "\"History auto-expire enable\" is an integer, not a boolean"},
      {"the expiry time", kHistoryExpireTimeKey, Value(30), ""},
      {"the expiry time as a real", kHistoryExpireTimeKey, Value(2.5), ""},
      {"the expiry time as a date", kHistoryExpireTimeKey, Value(Date{0}),
       "\"History expire time\" is a date, not a number"},
      {"the version", kDefaultJobListVersionKey, Value(211), ""},
      {"the version as a string", kDefaultJobListVersionKey, Value("211"),
       "\"Default job list version\" is a string, not a number"},
  };
  for (const auto& row : rows) {
    // All rows share the same expectations, so a failure needs this label to show which row it
    // came from.
    SCOPED_TRACE(row.what);
    std::optional<std::string> why = whyNotStorable(row.key, row.value);
    if (*row.refusal == '\0') {
      // The reason is read only when the expectation fails, which is when there is one.
      EXPECT_FALSE(why) << *why;
    } else {
      // Must stop the test here, since the next line reads the reason; the rows after it then do
      // not run.
      ASSERT_TRUE(why);
      // Searching backwards from position 0 can match only at the start: 0 means the reason begins
      // with the text, and a match further in does not count.
      EXPECT_EQ(why->rfind(row.refusal, 0), 0u) << *why;
    }
  }
}

}  // namespace
}  // namespace tolvern
