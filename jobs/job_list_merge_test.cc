/*
 * Runs the merges on small lists and jobs, mostly from tables whose rows give what another writer
 * left in the store, and compares the whole outcome with the expected one. Each row works on its
 * own copy of the stored form, so rows do not affect one another, and a failure names its row by
 * the description. The job rows also check the keys reported as overwritten. The list of edits has
 * a test of its own, where kinds, order and positions count.
 */
#include "jobs/job_list_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvern {
namespace {

// A null id leaves the "id" key out, which makes the entries that can be matched only by their
// whole form.
Value job(const char* id, std::initializer_list<Dictionary::Entry> keys) {
  Dictionary d = keys;
  if (id) d.set("id", id);
  return Value(std::move(d));
}

// The two dates only have to differ, so that a result shows whose date was kept. In the run dates
// row the writer read 700000000 and still holds it, so that is no edit and the stored 700000600
// must stay, while the changed name is applied.
const Date kRead{700000000}, kMeanwhile{700000600};

// Each row: the list as stored now, as the writer read it, as it holds it
// now; what the merge must leave and which keys it overwrote.
TEST(JobListMerge, AppliesOnlyWhatTheWriterChanged) {
  // The second key lets a row have one writer change "enabled" and the other "name" within the
  // same job.
  const Value a = job("A", {{"name", "a"}, {"enabled", true}});
  const Value b = job("B", {{"name", "b"}});
  const Value c = job("C", {{"name", "c"}});
  struct Row {
    const char* what;
    Array stored, read, now, expected;
    std::vector<std::string> overwritten;  // "id.key"
    // Rows are filled by position, so a row that expects false has to write out an empty
    // overwritten list first. Rows that stop after the expected list demand a true result and no
    // overwritten keys.
    bool changes = true;
  } rows[] = {
      {"a job added goes after the one before it, beside another writer's",
       {a, b, c}, {a, b}, {a, b, job("N", {{"name", "n"}})},
       {a, b, job("N", {{"name", "n"}}), c}},
      {"a job added first goes first", {a, b}, {a, b}, {job("N", {}), a, b}, {job("N", {}), a, b}},
      {"a removed job goes, even one another writer changed",
       {a, job("B", {{"name", "b theirs"}}), c}, {a, b}, {a}, {a, c}},
      {"another writer's change to another job stays",
       {a, job("B", {{"name", "b theirs"}})}, {a, b}, {job("A", {{"name", "a mine"}, {"enabled", true}}), b},
       {job("A", {{"name", "a mine"}, {"enabled", true}}), job("B", {{"name", "b theirs"}})}},
      {"another writer's change to another key of the same job stays",
       {job("A", {{"name", "a"}, {"enabled", false}})}, {a}, {job("A", {{"name", "a mine"}, {"enabled", true}})},
       {job("A", {{"name", "a mine"}, {"enabled", false}})}},
      {"a key both changed: the later writer wins and is told",
       {job("A", {{"name", "a theirs"}, {"enabled", true}})}, {a},
       {job("A", {{"name", "a mine"}, {"enabled", true}})},
       {job("A", {{"name", "a mine"}, {"enabled", true}})}, {"A.name"}},
      {"both set the same value: nothing to tell",
       {job("A", {{"name", "same"}, {"enabled", true}})}, {a}, {job("A", {{"name", "same"}, {"enabled", true}})},
       {job("A", {{"name", "same"}, {"enabled", true}})}, {}, false},
      {"run dates recorded meanwhile are never put back",
       {job("A", {{"name", "a"}, {"lastRunStartDate", kMeanwhile}, {"lastRunEndDate", kMeanwhile}})},
       {job("A", {{"name", "a"}, {"lastRunStartDate", kRead}, {"lastRunEndDate", kRead}})},
       {job("A", {{"name", "a mine"}, {"lastRunStartDate", kRead}, {"lastRunEndDate", kRead}})},
       {job("A", {{"name", "a mine"}, {"lastRunStartDate", kMeanwhile}, {"lastRunEndDate", kMeanwhile}})}},
      {"a key the writer removed goes; one another writer added stays",
       {job("A", {{"name", "a"}, {"logFileName", "/l"}, {"JobVarInfo", "/c"}})},
       {job("A", {{"name", "a"}, {"logFileName", "/l"}})}, {job("A", {{"name", "a"}})},
       {job("A", {{"name", "a"}, {"JobVarInfo", "/c"}})}},
      {"a job the writer changed that another removed comes back whole",
       {b}, {a, b}, {job("A", {{"name", "a mine"}, {"enabled", true}}), b},
       {job("A", {{"name", "a mine"}, {"enabled", true}}), b}},
      {"an added job whose id is stored already takes the keys it sets",
       {job("N", {{"name", "n"}, {"lastRunStartDate", kMeanwhile}})}, {}, {job("N", {{"name", "n2"}})},
       {job("N", {{"name", "n2"}, {"lastRunStartDate", kMeanwhile}})}},
      {"entries without an id are known by their whole form",
       {job(nullptr, {{"name", "x"}}), job(nullptr, {{"name", "y"}}), c},
       {job(nullptr, {{"name", "x"}}), job(nullptr, {{"name", "y"}})},
       {job(nullptr, {{"name", "x"}}), job(nullptr, {{"name", "z"}})},
       {job(nullptr, {{"name", "x"}}), job(nullptr, {{"name", "z"}}), c}},
      {"an id held twice is no id: each entry is known by its form",
       {job("D", {{"name", "1"}}), job("D", {{"name", "2"}})},
       {job("D", {{"name", "1"}}), job("D", {{"name", "2"}})}, {job("D", {{"name", "2"}})},
       {job("D", {{"name", "2"}})}},
      {"nothing changed: another writer's list stays as it is",
       {job("A", {{"name", "a theirs"}}), c}, {a, b}, {a, b}, {job("A", {{"name", "a theirs"}}), c}, {},
       false},
  };
  // In the row where D is held twice, the entry named "1" has no equal in the new list and is
  // removed, while the one named "2" has an equal and stays, although both carry the same id.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The merge edits its first argument in place and the row is const, so it gets a copy.
    Array stored = row.stored;
    std::vector<OverwrittenKey> overwritten;
    // When both writers set the name to "same", the writer did change it from "a", but the store
    // already holds that value, so the result must be false.
    EXPECT_EQ(mergeJobListEdits(stored, row.read, row.now, &overwritten), row.changes);
    EXPECT_EQ(Value(stored), Value(row.expected));
    std::vector<std::string> told;
    for (const OverwrittenKey& k : overwritten) told.push_back(k.jobId + "." + k.key);
    // The whole list is compared, so a key reported without cause fails the row just as a missing
    // one does.
    EXPECT_EQ(told, row.overwritten);
  }
}

// A reader's own form of what it read (keys filled in, values in its form)
// goes only where the stored job still holds what was read.
TEST(JobListMerge, RewrittenKeysNeverReplaceAnotherWritersValues) {
  // The two forms differ in three ways: idleTime is written differently, "old key" is dropped and
  // lastRunStartDate is filled in. "name" is equal in both and must never be touched.
  const Dictionary raw{{"name", "a"}, {"idleTime", 300.0}, {"old key", 1}};
  const Dictionary rewritten{
      {"name", "a"}, {"idleTime", 300}, {"lastRunStartDate", Date{0}}};
  struct Row {
    const char* what;
    Dictionary stored, expected;
  } rows[] = {
      {"nobody wrote meanwhile: all of it goes", raw, rewritten},
      {"a date recorded meanwhile stays",
       {{"name", "a"}, {"idleTime", 300.0}, {"old key", 1}, {"lastRunStartDate", kMeanwhile}},
       {{"name", "a"}, {"idleTime", 300}, {"lastRunStartDate", kMeanwhile}}},
      {"a value changed meanwhile stays, and a key given meanwhile",
       {{"name", "a"}, {"idleTime", 600}, {"old key", 2}},
       {{"name", "a"}, {"idleTime", 600}, {"old key", 2}, {"lastRunStartDate", Date{0}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Dictionary stored = row.stored;
    // In the second row the stored start date is absent from the raw form, so Date{0} must not
    // replace it, while idleTime and "old key" still match and are rewritten. In the third row 600
    // and 2 no longer match 300.0 and 1, so both stay, and the missing date is filled in.
    applyRewrittenKeys(stored, raw, rewritten);
    EXPECT_EQ(Value(stored), Value(row.expected));
  }
}

TEST(JobListMerge, ListsTheWritersEditsByKind) {
  const Value a = job("A", {{"name", "a"}}), b = job("B", {{"name", "b"}});
  // A gets another name, N is new and B is left out, which gives one edit of each kind.
  std::vector<JobEdit> edits =
      jobListEdits({a, b}, {job("A", {{"name", "a2"}}), job("N", {{"name", "n"}})});
  // An ASSERT ends the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].kind, JobEdit::Kind::Changed);
  EXPECT_EQ(edits[0].jobId, "A");
  EXPECT_EQ(edits[0].read, a);
  EXPECT_EQ(edits[1].kind, JobEdit::Kind::Added);
  EXPECT_EQ(edits[1].jobId, "N");
  // N stands second in the new list, hence index 1.
  EXPECT_EQ(edits[1].position, 1u);
  // B comes last because removed jobs have no place in the new list's order.
  EXPECT_EQ(edits[2].kind, JobEdit::Kind::Removed);
  EXPECT_EQ(edits[2].jobId, "B");
  EXPECT_TRUE(jobListEdits({a, b}, {a, b}).empty());
}

// History entries carry no id, so an entry is matched by its date and message together.
Value entry(double date, const char* message) {
  return Value(Dictionary{{"Date", Date{date}}, {"Message", message}});
}

TEST(HistoryMerge, AddsAndRemovesOnlyWhatTheWriterDid) {
  const Value e1 = entry(1, "one"), e2 = entry(2, "two"), e3 = entry(3, "three");
  const Value meanwhile = entry(4, "recorded meanwhile"), mine = entry(5, "mine");
  struct Row {
    const char* what;
    Array stored, read, now, expected;
  } rows[] = {
      {"entries recorded meanwhile stay when nothing changed", {e1, e2, meanwhile}, {e1, e2}, {e1, e2},
       {e1, e2, meanwhile}},
      {"an added entry is appended", {e1, e2, meanwhile}, {e1, e2}, {e1, e2, mine},
       {e1, e2, meanwhile, mine}},
      {"a removed entry goes, the others stay", {e1, e2, e3, meanwhile}, {e1, e2, e3}, {e1, e3},
       {e1, e3, meanwhile}},
      {"a cleared history keeps what was recorded since", {e1, e2, meanwhile}, {e1, e2}, {},
       {meanwhile}},
      {"one of two equal entries removed", {e1, e1, e2}, {e1, e1, e2}, {e1, e2}, {e1, e2}},
      {"an entry expired meanwhile stays gone", {e2, meanwhile}, {e1, e2}, {e1, e2},
       {e2, meanwhile}},
  };
  // In the row with two equal entries, e1 was read twice and is held once, so exactly one goes. In
  // the expired row, e1 is in both of the writer's lists, so it is no edit and must not be put
  // back.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Array stored = row.stored;
    mergeHistoryEdits(stored, row.read, row.now);
    EXPECT_EQ(Value(stored), Value(row.expected));
  }
}

}  // namespace
}  // namespace tolvern
