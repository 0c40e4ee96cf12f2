/*
 * Tests the job history against a real preferences file in a temporary root, with the clock and
 * the time zone replaced where dates matter. A typical test writes the file directly, lets a
 * controller load, expire, add or save, then compares the controller's memory with the file read
 * back from disk. Rewriting the file between two controller calls plays the part of another
 * process. Expiry tests call readJobsFromPrefs first, because that is what gives the controller
 * its expiry settings. The last two tests cover the entry type alone.
 */
#include "jobs/job_history.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/job_controller.h"
#include "jobs/prefs_file_fixture.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/plist_xml.h"
#include "platform/scoped_time_zone.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::ScopedTimeZone;
using testing::TempRoot;

using testing::CapturedLog;

// A wall-clock time without a zone. The moment it stands for is settled when at() converts it, so
// the same numbers give different moments under different zones.
struct Local {
  int year, month, day, hour, minute, second;
};

// Converts in the time zone in force at the call, so a ScopedTimeZone has to be set up before it.
// A time that cannot be converted fails the test without stopping it and yields 0.
double at(const Local& t) {
  std::optional<CalendarDate> date =
      CalendarDate::fromLocalTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  EXPECT_TRUE(date.has_value());
  return date ? date->timeIntervalSinceReferenceDate() : 0;
}

// Spells the keys out instead of using the constants from the header, so a change to the stored
// format makes these tests fail.
Value storedEntry(double seconds, const char* message) {
  return Dictionary{{"Date", Date{seconds}}, {"Message", message}};
}

/// A test root whose preferences file is written and read straight on disk,
/// as another process would.
class JobHistoryTest : public ::testing::Test {
 protected:
  JobHistoryTest() { root_.makeDirs("/Library/Preferences/ByHost"); }

  void storeFile(const Dictionary& content) const { testing::storePreferencesFile(content); }
  Dictionary storedFile() const { return testing::storedPreferencesFile(); }

  // The history must be loaded by the time this is called, since value() throws on an absent one.
  static std::vector<std::string> messages(const ComOrvaneJobController& controller) {
    std::vector<std::string> result;
    for (const ComOrvaneJobHistoryEntry& entry : controller.jobHistory().value())
      result.push_back(entry.message());
    return result;
  }

  TempRoot root_;
  NotificationCenter center_;
};

// ---- Expiry by whole local calendar days ----

struct ExpiryCase {
  const char* zone;
  // Local to the zone above, like the entry times, and converted only after the test has switched
  // to that zone.
  Local now;
  std::vector<std::pair<Local, bool>> entries;  // local time, expected to stay
};

// Each zone's "now" lies less than 90 days after a daylight-saving change, so
// 90 calendar days back is not 90 * 86400 seconds back: a cutoff counted in
// seconds keeps or drops the wrong entries.
std::vector<ExpiryCase> expiryCases() {
  // In the first New York case, 90 * 86400 seconds before noon on 15 April is 11:00 on 16 January,
  // so a cutoff in seconds would keep the 11:00, 11:30 and 11:59:59 entries. In the second it
  // would fall at 13:00 on 16 September and drop the 12:00 and 12:30 entries. On Lord Howe it
  // would fall at 9:30 on 1 February and drop those of 9:00 and 9:15.
  return {
      {"UTC",
       {2024, 6, 1, 12, 0, 0},
       {{{2024, 3, 3, 11, 59, 59}, false},  // 90 days and one second
        {{2024, 3, 3, 12, 0, 0}, true},     // exactly 90 days: stays
        {{2024, 3, 4, 12, 0, 0}, true}}},   // 89 days
      {"America/New_York",  // an hour lost on 10 March
       {2024, 4, 15, 12, 0, 0},
       {{{2024, 1, 16, 11, 0, 0}, false},
        {{2024, 1, 16, 11, 30, 0}, false},
        {{2024, 1, 16, 11, 59, 59}, false},
        {{2024, 1, 16, 12, 0, 0}, true},
        {{2024, 1, 17, 12, 0, 0}, true}}},
      {"America/New_York",  // an hour gained on 3 November
       {2024, 12, 15, 12, 0, 0},
       {{{2024, 9, 16, 11, 59, 59}, false},
        {{2024, 9, 16, 12, 0, 0}, true},
        {{2024, 9, 16, 12, 30, 0}, true},
        {{2024, 9, 17, 12, 0, 0}, true}}},
      {"Australia/Lord_Howe",  // half an hour gained on 7 April
       {2024, 5, 1, 9, 0, 0},
       {{{2024, 2, 1, 8, 59, 59}, false},
        {{2024, 2, 1, 9, 0, 0}, true},
        {{2024, 2, 1, 9, 15, 0}, true}}},
  };
}

TEST_F(JobHistoryTest, EntriesOlderThanTheExpiryTimeInCalendarDaysGo) {
  for (const ExpiryCase& c : expiryCases()) {
    // Comes before every at() in the loop body and lasts until the end of the pass, so storing,
    // expiry and the fake clock share one zone.
    ScopedTimeZone zone(c.zone);
    SCOPED_TRACE(c.zone);
    Array stored;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // Numbered by position, so a failure shows which row of the case was kept or dropped
      // wrongly.
      const std::string message = "entry " + std::to_string(i);
      stored.push_back(storedEntry(at(c.entries[i].first), message.c_str()));
      if (c.entries[i].second) expected.push_back(message);
    }
    // The switch for expiry is left out of the file, so this also relies on expiry being on by
    // default.
    storeFile({{kJobHistoryKey, stored}, {kHistoryExpireTimeKey, 90}});
    ScopedFakeClock clock(at(c.now));

    ComOrvaneJobController controller(Preferences::shared(), center_);
    // Reads the expiry settings; without it expireOldHistoryInfo would return at once and leave
    // the history unloaded.
    controller.readJobsFromPrefs();
    controller.expireOldHistoryInfo();
    EXPECT_THAT(messages(controller), ElementsAreArray(expected));
    // Expiry changes only memory.
    EXPECT_THAT(storedFile().find(kJobHistoryKey)->array(), SizeIs(c.entries.size()));
  }
}

TEST_F(JobHistoryTest, OneExpiryRemovesEveryOldEntryAndKeepsTheOrder) {
  ScopedTimeZone zone("Europe/Berlin");
  const double now = at({2024, 6, 1, 12, 0, 0});
  // Plain 86400-second days are precise enough here: the entry closest to the limit, 91 days back,
  // lies 25 hours before the cutoff of noon on 3 March, one of those hours coming from the clock
  // change.
  const double day = 86400;
  // "new 1" is stored ahead of the older "new 2", so the expected result shows that survivors keep
  // their stored order and are not sorted by date.
  storeFile({{kJobHistoryKey, Array{storedEntry(now - 200 * day, "old 1"),
                                    storedEntry(now - 100 * day, "old 2"),
                                    storedEntry(now - 91 * day, "old 3"),
                                    storedEntry(now - 10 * day, "new 1"),
                                    storedEntry(now - 20 * day, "new 2"),
                                    storedEntry(now, "new 3")}}});
  ScopedFakeClock clock(now);
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  controller.expireOldHistoryInfo();
  EXPECT_THAT(messages(controller), ElementsAre("new 1", "new 2", "new 3"));
}

TEST_F(JobHistoryTest, ExpiryTimeAndSwitchComeFromTheStore) {
  ScopedTimeZone zone("UTC");
  const double now = at({2024, 6, 1, 12, 0, 0});
  const double day = 86400;
  // The ages lie on both sides of the limits used: 1000 days is beyond the default of 90, and 8
  // and 6 days enclose the limit of seven.
  const Array entries{storedEntry(now - 1000 * day, "ancient"), storedEntry(now - 8 * day, "8"),
                      storedEntry(now - 6 * day, "6")};
  struct Case {
    const char* label;
    Dictionary settings;
    std::vector<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {"disabled: nothing goes, however old", {{kHistoryAutoExpireEnableKey, false}},
       {"ancient", "8", "6"}},
      {"integer 0 serves as false", {{kHistoryAutoExpireEnableKey, 0}}, {"ancient", "8", "6"}},
      {"seven days", {{kHistoryExpireTimeKey, 7}}, {"6"}},
      {"not stored: on, 90 days", {}, {"8", "6"}},
  };
  ScopedFakeClock clock(now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each pass writes a whole new file, so no setting carries over from the case before, and a
    // new controller has to read it.
    Dictionary stored = c.settings;
    stored.set(kJobHistoryKey, entries);
    storeFile(stored);
    ComOrvaneJobController controller(Preferences::shared(), center_);
    controller.readJobsFromPrefs();
    // Needed for the two disabled cases, where expireOldHistoryInfo returns before loading
    // anything and messages() would then throw.
    controller.readHistoryFromPrefs();
    controller.expireOldHistoryInfo();
    EXPECT_THAT(messages(controller), ElementsAreArray(c.remaining));
  }
}

// An expiry is saved even when nothing was added: the old entries leave
// the file, the rest and the other keys stay as stored.
TEST_F(JobHistoryTest, AnExpiryWithNoNewEntriesReachesTheFile) {
  ScopedTimeZone zone("UTC");
  const double now = at({2024, 6, 1, 12, 0, 0});
  const double day = 86400;
  storeFile({{kJobHistoryKey, Array{storedEntry(now - 200 * day, "old"),
                                    storedEntry(now - 10 * day, "recent")}},
             {kHistoryExpireTimeKey, 90},
             {"Other key", 1}});
  ScopedFakeClock clock(now);
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  controller.expireOldHistoryInfo();
  // There are no unsaved entries, so the remembered cutoff alone has to make the save go ahead and
  // report a change.
  ASSERT_TRUE(controller.saveHistory());
  const Dictionary stored = storedFile();
  EXPECT_EQ(*stored.find(kJobHistoryKey), Value(Array{storedEntry(now - 10 * day, "recent")}));
  EXPECT_EQ(*stored.find("Other key"), Value(1));
}

// readJobsFromPrefs is left out on purpose. The absent history shows that expiry stopped before
// loading, not merely that it removed nothing.
TEST_F(JobHistoryTest, ExpiryWithoutReadSettingsDoesNothing) {
  storeFile({{kJobHistoryKey, Array{storedEntry(0, "ancient")}}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.expireOldHistoryInfo();
  EXPECT_FALSE(controller.jobHistory().has_value());
}

// ---- Loading, adding and saving ----

TEST_F(JobHistoryTest, AddedEntriesAreSavedAfterTheStoredOnes) {
  // Fixes the date of the added entry, which lets the saved array be compared whole further down.
  ScopedFakeClock clock(700000000);
  storeFile({{kJobHistoryKey, Array{storedEntry(600000000, "Starting job A")}},
             {"Other key", 1}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  CapturedLog log;
  controller.addHistoryEntry("A completed");
  EXPECT_THAT(log.lines, ElementsAre("A completed"));
  // Not saved until saveHistory.
  EXPECT_THAT(storedFile().find(kJobHistoryKey)->array(), SizeIs(1));

  EXPECT_TRUE(controller.saveHistory());
  const Dictionary stored = storedFile();
  EXPECT_EQ(*stored.find(kJobHistoryKey),
            Value(Array{storedEntry(600000000, "Starting job A"),
                        storedEntry(700000000, "A completed")}));
  // The save changes a single key of the content it re-reads, so keys that have nothing to do with
  // the history come through.
  EXPECT_EQ(*stored.find("Other key"), Value(1));
}

TEST_F(JobHistoryTest, HistoryIsLoadedOnlyOnce) {
  storeFile({{kJobHistoryKey, Array{storedEntry(1, "first")}}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readHistoryFromPrefs();
  // Replaces the file behind the controller's back. The second read must not notice, because the
  // first already filled the list.
  storeFile({{kJobHistoryKey, Array{storedEntry(2, "second")}}});
  controller.readHistoryFromPrefs();
  EXPECT_THAT(messages(controller), ElementsAre("first"));
  // Its next save adds its own entries to what the other process stored,
  // and puts nothing back.
  controller.addHistoryEntry("mine");
  controller.saveHistory();
  const Dictionary file = storedFile();
  const Value* stored = file.find(kJobHistoryKey);
  // Stops the test here on a wrong shape, as the lines below index the array and its second
  // element directly.
  ASSERT_TRUE(stored && stored->isArray());
  ASSERT_EQ(stored->array().size(), 2u);
  EXPECT_EQ(stored->array()[0], storedEntry(2, "second"));
  // Only the message is compared: no fake clock is set, so the entry carries the real time of the
  // run.
  EXPECT_EQ(*stored->array()[1].dictionary().find("Message"), Value("mine"));
}

TEST_F(JobHistoryTest, AReleasedHistoryIsReadAgainAndNothingUnsavedIsLost) {
  storeFile({{kJobHistoryKey, Array{storedEntry(1, "first")}}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.addHistoryEntry("unsaved");
  // Has no effect yet, because "unsaved" is still waiting to be written.
  controller.releaseHistory();
  EXPECT_THAT(messages(controller), ElementsAre("first", "unsaved")) << "kept until saved";

  ASSERT_TRUE(controller.saveHistory());
  // With the save done nothing is pending, so this time the list is dropped and the next read goes
  // back to the store.
  controller.releaseHistory();
  EXPECT_FALSE(controller.jobHistory().has_value());
  storeFile({{kJobHistoryKey, Array{storedEntry(1, "first"), storedEntry(2, "unsaved"),
                                    storedEntry(3, "another process's")}}});
  controller.readHistoryFromPrefs();
  EXPECT_THAT(messages(controller), ElementsAre("first", "unsaved", "another process's"));
}

TEST_F(JobHistoryTest, SavingBeforeAnythingLoadedWritesNothing) {
  storeFile({{kJobHistoryKey, Array{storedEntry(1, "kept")}}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  // Nothing was added or expired, so no change is queued, and the call still reports success
  // without loading the history.
  EXPECT_TRUE(controller.saveHistory());
  EXPECT_FALSE(controller.jobHistory().has_value());
  EXPECT_EQ(*storedFile().find(kJobHistoryKey), Value(Array{storedEntry(1, "kept")}));
}

TEST_F(JobHistoryTest, UnusableStoredEntriesAreSkippedWithALogLine) {
  // Three of the five elements are unusable, each in its own way: not a dictionary, a date that is
  // a string, and no message. Each costs one log line, and the good entries around them are still
  // read.
  storeFile({{kJobHistoryKey,
              Array{storedEntry(1, "good"), Value("junk"),
                    Dictionary{{"Date", "yesterday"}, {"Message", "bad date"}},
                    Dictionary{{"Date", Date{2}}}, storedEntry(3, "also good")}}});
  CapturedLog log;
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readHistoryFromPrefs();
  EXPECT_THAT(messages(controller), ElementsAre("good", "also good"));
  EXPECT_THAT(log.lines, SizeIs(3));
}

TEST_F(JobHistoryTest, StoredHistoryThatIsNotAnArrayIsEmpty) {
  storeFile({{kJobHistoryKey, Dictionary{}}});
  CapturedLog log;
  ComOrvaneJobController controller(Preferences::shared(), center_);
  // The wrong type counts as a loaded but empty history, which is why messages() can be called
  // next.
  controller.readHistoryFromPrefs();
  EXPECT_THAT(messages(controller), IsEmpty());
  ASSERT_THAT(log.lines, SizeIs(1));
  EXPECT_THAT(log.lines[0], HasSubstr(kJobHistoryKey));
}

TEST_F(JobHistoryTest, EmptyHistory) {
  ScopedFakeClock clock(700000000);
  ComOrvaneJobController controller(Preferences::shared(), center_);
  // Asking for the dictionaries does not load anything, so the result is absent until
  // oldestHistoryEntry loads the history as a side effect. After that it is present and empty.
  EXPECT_FALSE(controller.jobHistoryDictArray().has_value());
  EXPECT_EQ(controller.oldestHistoryEntry().timeIntervalSinceReferenceDate(), 700000000);
  ASSERT_TRUE(controller.jobHistoryDictArray().has_value());
  EXPECT_THAT(*controller.jobHistoryDictArray(), IsEmpty());
}

TEST_F(JobHistoryTest, OldestEntryIsTheEarliestDateOrNow) {
  ScopedFakeClock clock(700000000);
  // The earliest entry is stored in the middle, so taking the first or the last element would give
  // a wrong answer.
  storeFile({{kJobHistoryKey, Array{storedEntry(650000000, "b"), storedEntry(600000000, "a"),
                                    storedEntry(800000000, "future")}}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  EXPECT_EQ(controller.oldestHistoryEntry().timeIntervalSinceReferenceDate(), 600000000);

  storeFile({{kJobHistoryKey, Array{storedEntry(800000000, "future")}}});
  // A second controller is needed because the first has its history loaded and would not read the
  // new file.
  ComOrvaneJobController other(Preferences::shared(), center_);
  EXPECT_EQ(other.oldestHistoryEntry().timeIntervalSinceReferenceDate(), 700000000);
}

// ---- The entry ----

TEST(JobHistoryEntryTest, DescriptionIsTheBracketedLocalDateAndTheMessage) {
  // Denver is seven hours behind UTC in December, hence the "-0700" in the expected text.
  ScopedTimeZone zone("America/Denver");
  const double date = at({2007, 12, 19, 16, 32, 44});
  auto entry = ComOrvaneJobHistoryEntry::initWithDate(Date{date},
                                                      "Starting job Daily Unix Maintenance");
  EXPECT_EQ(entry.description(), "[2007-12-19 16:32:44 -0700]: Starting job Daily Unix Maintenance");
}

TEST(JobHistoryEntryTest, DictionaryFormRoundTrips) {
  // The half second checks that fractions survive, and since .5 is exact in binary the values can
  // be compared for equality.
  ScopedFakeClock clock(123456789.5);
  auto entry = ComOrvaneJobHistoryEntry::initWithMessage("m");
  EXPECT_EQ(entry.entryDate().seconds, 123456789.5);
  const Dictionary form = entry.dictionaryRep();
  EXPECT_EQ(form, (Dictionary{{"Date", Date{123456789.5}}, {"Message", "m"}}));
  // Compares an optional with an entry, so a dictionary that was refused would fail here as well.
  EXPECT_EQ(ComOrvaneJobHistoryEntry::initFromDictionary(Value(form)), entry);
}

}  // namespace
}  // namespace tolvern
