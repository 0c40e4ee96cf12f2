#include "platform/store_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using testing::TempRoot;

constexpr const char* kFile = "/Library/Preferences/ByHost/test.plist";
constexpr const char* kJournal = "/Library/Preferences/ByHost/test.plist.journal";

Value entry(double date, const std::string& message) {
  return Value(Dictionary{{"Date", Value(Date{date})}, {"Message", message}});
}

// One run's record: the job's new dates and the run's history entries.
JournalEdit runEdit(const std::string& id, double start, const std::string& message) {
  JournalEdit edit;
  edit.entryChanges.push_back({"Scheduled Jobs", id,
                               Dictionary{{"lastRunStartDate", Value(Date{start})},
                                          {"lastRunEndDate", Value(Date{start + 1})}},
                               {}});
  edit.appends.push_back({"Job History", Array{entry(start, "Starting job " + message),
                                                entry(start + 1, message + " completed")}});
  return edit;
}

Dictionary storeOf(std::initializer_list<const char*> ids) {
  Array jobs;
  for (const char* id : ids) jobs.emplace_back(Dictionary{{"id", id}, {"name", id}});
  return Dictionary{{"Scheduled Jobs", std::move(jobs)}, {"Job History", Array{}}};
}

TEST(JournalEditTest, AppliesAsTheJobAndHistorySavesDo) {
  struct Case {
    const char* name;
    Dictionary content;
    JournalEdit edit;
    Dictionary expected;
    bool changed;
  } cases[] = {
      {"the entry of the id gets the keys set and loses those removed",
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}, {"x", 1}, {"gone", 2}},
                                           Dictionary{{"id", "b"}, {"x", 1}}}}},
       JournalEdit{{}, {{"Scheduled Jobs", "b", Dictionary{{"x", 2}, {"y", 3}}, {"x"}}}},
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}, {"x", 1}, {"gone", 2}},
                                           Dictionary{{"id", "b"}, {"y", 3}}}}},
       true},
      {"of two entries of one id, the first",
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}}, Dictionary{{"id", "a"}}}}},
       JournalEdit{{}, {{"Scheduled Jobs", "a", Dictionary{{"x", 1}}, {}}}},
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}, {"x", 1}},
                                           Dictionary{{"id", "a"}}}}},
       true},
      {"a job removed meanwhile stays removed",
       Dictionary{{"Scheduled Jobs", Array{Value("not a job"), Dictionary{{"id", 7}}}}},
       JournalEdit{{}, {{"Scheduled Jobs", "7", Dictionary{{"x", 1}}, {}}}},
       Dictionary{{"Scheduled Jobs", Array{Value("not a job"), Dictionary{{"id", 7}}}}}, false},
      {"values already there change nothing",
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}, {"x", 1}}}}},
       JournalEdit{{}, {{"Scheduled Jobs", "a", Dictionary{{"x", 1}}, {"absent"}}}},
       Dictionary{{"Scheduled Jobs", Array{Dictionary{{"id", "a"}, {"x", 1}}}}}, false},
      {"appended after what is stored, the list made when absent",
       Dictionary{{"Job History", Array{entry(1, "old")}}},
       JournalEdit{{{"Job History", Array{entry(2, "new")}}, {"Other", Array{1}}}, {}},
       Dictionary{{"Job History", Array{entry(1, "old"), entry(2, "new")}}, {"Other", Array{1}}},
       true},
      {"a history that is no list is left as it is", Dictionary{{"Job History", "text"}},
       JournalEdit{{{"Job History", Array{entry(2, "new")}}}, {}},
       Dictionary{{"Job History", "text"}}, false},
      {"an entry of a dictionary set, the dictionary made when absent or no dictionary",
       Dictionary{{"State", Dictionary{{"a", 1}, {"b", 2}}}, {"Other", "text"}},
       JournalEdit{{}, {}, {{"State", "b", Value(3)}, {"Other", "x", Value(4)}, {"New", "y", Value(5)}}},
       Dictionary{{"State", Dictionary{{"a", 1}, {"b", 3}}}, {"Other", Dictionary{{"x", 4}}},
                  {"New", Dictionary{{"y", 5}}}},
       true},
      {"an entry set as it is changes nothing", Dictionary{{"State", Dictionary{{"a", 1}}}},
       JournalEdit{{}, {}, {{"State", "a", Value(1)}}}, Dictionary{{"State", Dictionary{{"a", 1}}}},
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.edit.applyTo(c.content), c.changed);
    EXPECT_EQ(c.content, c.expected);
  }
}

// A journal cut at any byte (a power loss in the middle of an append, a
// full disk) gives exactly the records that lie whole before the cut, never
// part of one; an append after a torn record starts on a line of its own.
TEST(StoreJournalTextTest, ACutAtEveryByteGivesTheWholeRecordsBeforeIt) {
  JournalEdit managed = runEdit("a", 300, "A again");
  managed.dictionarySets.push_back({"Managed job state", "m", Value(Dictionary{{"x", 1}})});
  const std::vector<JournalEdit> edits = {runEdit("a", 100, "A"), runEdit("b", 200, "B \t%\n"),
                                          managed};
  std::string text = formatJournalHeader(0x1234);
  std::vector<size_t> ends;  // where each record's line ends, its line end excluded
  for (const JournalEdit& edit : edits) {
    text += formatJournalRecord(edit);
    ends.push_back(text.size() - 1);
  }
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    JournalText read = parseJournal(std::string_view(text).substr(0, cut), true);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(read.edits.size(), whole);
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(read.edits[i], edits[i]);
    EXPECT_LE(read.skipped, 1u);
    if (cut >= formatJournalHeader(0x1234).size() - 1) {
      EXPECT_EQ(read.id, "0000000000001234");
    }
  }
  // Torn in the middle, then written on: the torn record alone is lost.
  std::string torn = text.substr(0, ends[1] - 5) + "\n" + formatJournalRecord(edits[2]);
  JournalText read = parseJournal(torn, true);
  EXPECT_THAT(read.edits, ElementsAre(edits[0], edits[2]));
  EXPECT_EQ(read.skipped, 1u);
}

class StoreJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.makeDirs("/Library/Preferences/ByHost");
    Preferences writer(path());
    writer.setValue("Scheduled Jobs", storeOf({"a", "b"}).find("Scheduled Jobs")->array());
    writer.setValue("Job History", Value(Array{entry(1, "stored")}));
    ASSERT_TRUE(writer.synchronize());
  }
  // The store's file itself, parsed.
  std::optional<Dictionary> parsedPlistFile() const {
    Value root;
    if (!parseXmlPropertyList(root_.readFile(kFile), &root, nullptr) || !root.isDictionary())
      return std::nullopt;
    return root.dictionary();
  }

  std::string path() const { return root_.at(kFile); }

  // The history and job "a" as a reader that has read nothing before sees
  // them, through copyValue and through a selected read.
  struct Seen {
    Array history;
    Dictionary jobA;
  };
  Seen freshRead(bool selectedToo = true) const {
    Preferences reader(path());
    Seen seen;
    if (std::optional<Value> history = reader.copyValue("Job History")) seen.history = history->array();
    if (std::optional<Value> jobs = reader.copyValue("Scheduled Jobs"))
      seen.jobA = jobs->array()[0].dictionary();
    if (!selectedToo) return seen;
    std::optional<Value> selected = Preferences(path()).readSelectedValue(
        "Scheduled Jobs", PlistSelection().elements(PlistSelection().key("id").key("lastRunEndDate")));
    EXPECT_TRUE(selected);
    if (selected) {
      Dictionary expected;
      expected.set("id", "a");
      if (const Value* end = seen.jobA.find("lastRunEndDate")) expected.set("lastRunEndDate", *end);
      EXPECT_EQ(selected->array()[0].dictionary(), expected) << "a selected read sees the same";
    }
    return seen;
  }

  TempRoot root_;
};

// A run's record is in the journal, not the file, and every reader sees it
// at once; a fold writes it into the file, after which no reader applies it
// twice, nor after the journal was replaced by an empty one.
TEST_F(StoreJournalTest, EveryReaderSeesEachRecordOnceBeforeAndAfterAFold) {
  Preferences runner(path());
  const std::string before = root_.readFile(kFile);
  ASSERT_TRUE(runner.appendToJournal(runEdit("a", 100, "A")));
  ASSERT_TRUE(runner.appendToJournal(runEdit("b", 200, "B")));
  runner.waitForJournalFlush();
  EXPECT_EQ(root_.readFile(kFile), before) << "no rewrite of the store";

  Seen seen = freshRead();
  ASSERT_EQ(seen.history.size(), 5u);
  EXPECT_EQ(seen.history[1], entry(100, "Starting job A"));
  EXPECT_EQ(seen.history[4], entry(201, "B completed"));
  EXPECT_EQ(*seen.jobA.find("lastRunEndDate"), Value(Date{101}));

  // The runner's own view takes its records in once as well.
  ASSERT_TRUE(runner.synchronize());
  EXPECT_EQ(runner.copyValue("Job History")->array().size(), 5u);
  ASSERT_TRUE(runner.foldJournal());
  EXPECT_NE(root_.readFile(kFile), before) << "written once the pass is over";
  EXPECT_EQ(freshRead().history.size(), 5u);
  ASSERT_TRUE(runner.appendToJournal(runEdit("a", 300, "A again")));
  EXPECT_EQ(freshRead().history.size(), 7u);
  EXPECT_EQ(*freshRead().jobA.find("lastRunEndDate"), Value(Date{301}));

  // Any other writer takes the journal in with its own change.
  Preferences other(path());
  other.setValue("Other", Value(1));
  ASSERT_TRUE(other.synchronize());
  Preferences check(path());
  EXPECT_EQ(check.copyValue("Job History")->array().size(), 7u);
  EXPECT_EQ(parsedPlistFile()->find("Job History")->array().size(), 7u) << "in the file itself";
}

// A writer killed after it wrote the file but before anything else leaves a
// file that holds what it took of the journal and names how much: nothing
// is applied twice. A journal grown large is replaced once taken in.
TEST_F(StoreJournalTest, AJournalTakenInIsNeverAppliedTwiceAndMakesWayWhenLarge) {
  Preferences runner(path());
  ASSERT_TRUE(runner.appendToJournal(runEdit("a", 100, "A")));
  ASSERT_TRUE(runner.foldJournal());
  const std::string journalBefore = root_.readFile(kJournal);
  // The journal stays as it was after the fold (nothing else was done).
  EXPECT_EQ(freshRead().history.size(), 3u);
  EXPECT_EQ(root_.readFile(kJournal), journalBefore);

  struct stat st {};
  ASSERT_EQ(stat(root_.at(kJournal).c_str(), &st), 0);
  const ino_t first = st.st_ino;
  int runs = 0;
  while (st.st_size <= StoreJournalFile::kReplaceAbove) {
    ASSERT_TRUE(runner.appendToJournal(runEdit("b", 1000 + runs, "B")));
    ++runs;
    ASSERT_EQ(stat(root_.at(kJournal).c_str(), &st), 0);
  }
  ASSERT_TRUE(runner.foldJournal());
  ASSERT_EQ(stat(root_.at(kJournal).c_str(), &st), 0);
  EXPECT_NE(st.st_ino, first) << "replaced";
  EXPECT_LT(st.st_size, 100);
  EXPECT_EQ(freshRead().history.size(), 3u + 2u * runs);
  ASSERT_TRUE(runner.appendToJournal(runEdit("a", 5000, "A last")));
  Seen seen = freshRead();
  EXPECT_EQ(seen.history.size(), 5u + 2u * runs);
  EXPECT_EQ(*seen.jobA.find("lastRunEndDate"), Value(Date{5001}));
}

// A power loss after any flush, or in the middle of an append: the journal
// then ends at any byte. Every reader sees the records whole before that
// byte, never part of one; a run appended after it is seen too.
TEST_F(StoreJournalTest, AJournalCutAtEveryByteGivesEveryRecordWholeOrNot) {
  {
    Preferences runner(path());
    for (int run = 0; run < 3; ++run)
      ASSERT_TRUE(runner.appendToJournal(runEdit("a", 100 * (run + 1), "A")));
  }
  const std::string journal = root_.readFile(kJournal);
  size_t previous = 0;
  for (size_t cut = 0; cut <= journal.size(); ++cut) {
    SCOPED_TRACE(cut);
    root_.writeFile(kJournal, journal.substr(0, cut), 0644);
    const bool appendAfter = cut % 97 == 0 || cut == journal.size() - 1;
    Seen seen = freshRead(appendAfter);
    const size_t runs = (seen.history.size() - 1) / 2;
    ASSERT_EQ(seen.history.size(), 1 + 2 * runs) << "whole runs only";
    EXPECT_GE(runs, previous);
    previous = runs;
    if (runs > 0)
      EXPECT_EQ(*seen.jobA.find("lastRunEndDate"), Value(Date{100.0 * runs + 1}));
    else
      EXPECT_FALSE(seen.jobA.contains("lastRunEndDate"));
    if (appendAfter) {
      Preferences next(path());
      ASSERT_TRUE(next.appendToJournal(runEdit("b", 9000, "after")));
      EXPECT_EQ(freshRead().history.size(), seen.history.size() + 2) << "the next run counts";
    }
  }
  EXPECT_EQ(previous, 3u);
}

// A journal someone else could have written is never applied.
TEST_F(StoreJournalTest, AJournalOthersCouldWriteIsLeftOut) {
  Preferences runner(path());
  ASSERT_TRUE(runner.appendToJournal(runEdit("a", 100, "A")));
  ASSERT_EQ(chmod(root_.at(kJournal).c_str(), 0666), 0);
  EXPECT_EQ(freshRead().history.size(), 1u);
  EXPECT_FALSE(Preferences(path()).appendToJournal(runEdit("a", 200, "A")));
}

}  // namespace
}  // namespace tolvern
