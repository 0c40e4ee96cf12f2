#include "jobs/job_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/default_jobs.h"
#include "jobs/prefs_file_fixture.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::TempRoot;

// The order is that of the merged default list, and tests compare by position: index 4, for
// instance, is the job expected to carry "JobVarInfo".
const std::vector<std::string> kDefaultNames = {
    "Daily Unix Maintenance",      "Weekly Unix Maintenance",
    "Monthly Unix Maintenance",    "Mac OS X Repair Permissions",
    "Mac OS X Remove Localized Files",
};

using testing::CapturedLog;

/// A test root with the preferences file written and read as another
/// process would: whole files, straight on disk.
class JobControllerTest : public ::testing::Test {
 protected:
  JobControllerTest() { root_.makeDirs("/Library/Preferences/ByHost"); }

  void storeFile(const Dictionary& content) const { testing::storePreferencesFile(content); }
  Dictionary storedFile() const { return testing::storedPreferencesFile(); }

  static std::vector<std::string> names(const ComOrvaneJobController& controller) {
    std::vector<std::string> result;
    // A job without a name still takes a place in the result, so positions and counts stay
    // comparable.
    for (ComOrvaneScheduledJob* job : controller.jobEnumerator())
      result.push_back(job->jobName().value_or("(none)"));
    return result;
  }

  static Value storedJob(const char* name, const char* id) {
    // Holds just three keys, fewer than the dictionary form a job writes. Tests that need a stored
    // entry to equal its re-stored form pass it through initFromDictionary and dictionaryRep
    // first.
    return Dictionary{{"name", name}, {"pathToScript", "/bin/true"}, {"id", id}};
  }

  // A fixture member, so the test root is in place before a test body builds a controller and
  // resolves paths.
  TempRoot root_;
  // A center of the test's own, so the observer counts below include no controller from elsewhere.
  NotificationCenter center_;
};

// ---- The default merge ----

struct MergeCase {
  const char* label;
  // No value leaves the key out of the file, which is not the same as an empty array: an empty
  // stored list still counts as a list.
  std::optional<Value> storedJobs;
  std::optional<Value> storedVersion;
  std::vector<std::string> expectedNames;
  int64_t expectedVersion;
  // True just in the cases that store no job list, whatever version is stored.
  bool expectedFactoryDefault;
};

// The table pins down one rule: a default is appended when its release is newer than the stored
// version, and the version then becomes 211 unless it was higher. With 129 stored, the permissions
// job of release 130 and the later localized files job are added; with 130 only the latter; with
// 211 none. With no version every default counts as newer, even those of release 0.
std::vector<MergeCase> mergeCases() {
  const Value oneJob = Array{Dictionary{{"name", "Mine"}, {"pathToScript", "/bin/true"}}};
  // Shares its name with a default but has another script. The merge goes by release and does not
  // compare names, so the name is expected twice.
  const Value dailyStored =
      Array{Dictionary{{"name", "Daily Unix Maintenance"}, {"pathToScript", "/bin/sh"}}};
  // Stored jobs come first and keep their place; defaults are appended after them.
  std::vector<std::string> mineAndAll{"Mine"};
  mineAndAll.insert(mineAndAll.end(), kDefaultNames.begin(), kDefaultNames.end());
  std::vector<std::string> dailyTwice{"Daily Unix Maintenance"};
  dailyTwice.insert(dailyTwice.end(), kDefaultNames.begin(), kDefaultNames.end());
  return {
      {"nothing stored", std::nullopt, std::nullopt, kDefaultNames, 211, true},
      {"version 150 with a list", oneJob, Value(150),
       {"Mine", "Mac OS X Remove Localized Files"}, 211, false},
      {"version 130: the release-130 job is already there", oneJob, Value(130),
       {"Mine", "Mac OS X Remove Localized Files"}, 211, false},
      {"version 129", oneJob, Value(129),
       {"Mine", "Mac OS X Repair Permissions", "Mac OS X Remove Localized Files"}, 211, false},
      {"version 211", oneJob, Value(211), {"Mine"}, 211, false},
      {"version 300 stays", oneJob, Value(300), {"Mine"}, 300, false},
      {"a list without a version gets every default, even same-named ones", dailyStored,
       std::nullopt, dailyTwice, 211, false},
      {"a list without a version", oneJob, std::nullopt, mineAndAll, 211, false},
      {"an empty stored list is a list: merged by version only", Value(Array{}), Value(211),
       {}, 211, false},
      {"an empty stored list without a version", Value(Array{}), std::nullopt, kDefaultNames,
       211, false},
      {"version 0 only: the release-0 jobs are there", std::nullopt, Value(0),
       {"Mac OS X Repair Permissions", "Mac OS X Remove Localized Files"}, 211, true},
  };
}

TEST_F(JobControllerTest, DefaultMergeByRelease) {
  for (const MergeCase& c : mergeCases()) {
    SCOPED_TRACE(c.label);
    // Built afresh for each case, so no key of the previous case is left in the file.
    Dictionary stored;
    if (c.storedJobs) stored.set(kScheduledJobsKey, *c.storedJobs);
    if (c.storedVersion) stored.set(kDefaultJobListVersionKey, *c.storedVersion);
    storeFile(stored);

    // The shared preferences object lives on through all cases, so each read has to take up the
    // file just written, not values kept from the case before.
    ComOrvaneJobController controller(Preferences::shared(), center_);
    controller.readJobsFromPrefs();
    EXPECT_THAT(names(controller), ElementsAreArray(c.expectedNames));
    EXPECT_EQ(controller.jobListVersion(), c.expectedVersion);
    EXPECT_EQ(controller.configIsFactoryDefault(), c.expectedFactoryDefault);
    // No case stores history settings, so these are the defaults whatever happened to the job
    // list.
    EXPECT_EQ(controller.historyExpireEnabled(), true);
    EXPECT_EQ(controller.historyExpireTime(), 90);
    // The merge changes only memory.
    EXPECT_EQ(storedFile(), stored);
  }
}

TEST_F(JobControllerTest, DefaultJobsHaveTheirValues) {
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  const Array jobs = controller.jobDictArray();
  ASSERT_THAT(jobs, SizeIs(5));

  struct Expected {
    const char* type;
    int day;
    std::string path;
    std::vector<std::string> arguments;
    const char* log;
  };
  // The product's own program resolves under the test root as its files do.
  const std::string periodic = systemPath("/usr/libexec/tolvern/periodic");
  const std::vector<Expected> expected = {
      {"Interval", 1, periodic, {"daily", "/etc/cron.daily", "/var/spool/anacron"},
       "/var/log/daily.out"},
      {"Weekly", 1, periodic, {"weekly", "/etc/cron.weekly", "/var/spool/anacron"},
       "/var/log/weekly.out"},
      {"Monthly", 15, periodic, {"monthly", "/etc/cron.monthly", "/var/spool/anacron"},
       "/var/log/monthly.out"},
      {"Weekly", 0, "/usr/bin/perl",
       {"/Library/Application Support/Tolvern/macosx/fixperms.pl", "-r"},
       "/var/log/fixperms.out"},
      {"Monthly", 10, "/usr/bin/perl",
       {"/Library/Application Support/Tolvern/macosx/localclean.pl"}, "/var/log/localclean.out"},
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(kDefaultNames[i]);
    const Dictionary& job = jobs[i].dictionary();
    EXPECT_EQ(job.find("name")->string(), kDefaultNames[i]);
    EXPECT_EQ(job.find("Schedule Type")->string(), expected[i].type);
    EXPECT_EQ(*job.find("Schedule Info"), Value(Array{Value(expected[i].day)}));
    EXPECT_EQ(job.find("pathToScript")->string(), expected[i].path);
    Array arguments;
    // Fixed paths resolve under the test root: no test runs or logs the
    // machine's own maintenance.
    for (const std::string& a : expected[i].arguments)
      arguments.emplace_back(a[0] == '/' ? systemPath(a) : a);
    EXPECT_EQ(*job.find("arguments"), Value(arguments));
    EXPECT_EQ(job.find("logFileName")->string(), systemPath(expected[i].log));
    EXPECT_EQ(*job.find("enabled"), Value(true));
    EXPECT_EQ(*job.find("waitForIdle"), Value(true));
    EXPECT_EQ(*job.find("idleTime"), Value(300));
    EXPECT_EQ(*job.find("runOnBattery"), Value(false));
    EXPECT_FALSE(job.contains(kDefaultJobReleaseKey));
    EXPECT_EQ(job.contains("JobVarInfo"), i == 4);
  }
  EXPECT_EQ(jobs[4].dictionary().find("JobVarInfo")->string(),
            "ComOrvaneTolvernLocalClean.plist");
}

// ---- Saving and reading back ----

TEST_F(JobControllerTest, SavedListReadsBackWithoutMergingAgain) {
  // Neither a list nor a version is stored, so the read merges all five defaults. The unrelated
  // key is there to show that a save leaves it alone.
  storeFile({{"Other key", "kept"}});
  std::vector<std::string> ids;
  {
    ComOrvaneJobController controller(Preferences::shared(), center_);
    controller.readJobsFromPrefs();
    // The ids are noted before the save, to show that a job read back is the same job and not a
    // newly made default.
    for (ComOrvaneScheduledJob* job : controller.jobEnumerator()) ids.push_back(job->jobID());
    controller.saveJobsToPrefs();
  }
  const Dictionary stored = storedFile();
  // The stored version is what keeps the second read from appending the defaults again.
  EXPECT_EQ(*stored.find(kDefaultJobListVersionKey), Value(211));
  ASSERT_THAT(stored.find(kScheduledJobsKey)->array(), SizeIs(5));
  EXPECT_EQ(stored.find("Other key")->string(), "kept");
  // The history settings are not written by the job list store.
  EXPECT_FALSE(stored.contains(kHistoryExpireTimeKey));
  EXPECT_FALSE(stored.contains(kHistoryAutoExpireEnableKey));

  ComOrvaneJobController again(Preferences::shared(), center_);
  again.readJobsFromPrefs();
  // A stored list means the configuration is no longer the factory default, even though it holds
  // exactly the default jobs.
  EXPECT_FALSE(again.configIsFactoryDefault());
  EXPECT_THAT(names(again), ElementsAreArray(kDefaultNames));
  std::vector<std::string> idsAgain;
  for (ComOrvaneScheduledJob* job : again.jobEnumerator()) idsAgain.push_back(job->jobID());
  EXPECT_EQ(idsAgain, ids);
  EXPECT_EQ(again.jobDictArray(), stored.find(kScheduledJobsKey)->array());
}

TEST_F(JobControllerTest, ReadTakesTheStoredHistorySettings) {
  // Both values differ from the defaults of 90 and true, so a read that ignored the file would be
  // noticed.
  storeFile({{kHistoryExpireTimeKey, 7}, {kHistoryAutoExpireEnableKey, false}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  EXPECT_EQ(controller.historyExpireTime(), 7);
  EXPECT_EQ(controller.historyExpireEnabled(), false);
}

TEST_F(JobControllerTest, ReadSeesAnotherProcessesWrite) {
  storeFile({{kScheduledJobsKey, Array{storedJob("First", "1")}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  EXPECT_THAT(names(controller), ElementsAre("First"));
  storeFile({{kScheduledJobsKey, Array{storedJob("Second", "2")}}, {kDefaultJobListVersionKey, 211}});
  // The same controller reads again: its list must be replaced by the file's present one, neither
  // kept nor added to.
  controller.readJobsFromPrefs();
  EXPECT_THAT(names(controller), ElementsAre("Second"));
}

TEST_F(JobControllerTest, SaveWithoutAListKeepsTheStoredOne) {
  const Value stored = Array{storedJob("Mine", "1")};
  storeFile({{kScheduledJobsKey, stored}, {kDefaultJobListVersionKey, 150}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  // Called without a read, so the controller has no list, and writing one would wipe the stored
  // job. The version must stay 150 as well: stored as 211, it would keep a later read from adding
  // the defaults that came after 150.
  controller.saveJobsToPrefs();
  EXPECT_EQ(*storedFile().find(kScheduledJobsKey), stored);
  EXPECT_EQ(*storedFile().find(kDefaultJobListVersionKey), Value(150));
}

// ---- Saving beside other writers ----

/// The stored job with `id`, as another process would read it now.
std::optional<Dictionary> storedJobWithId(const Dictionary& file, const std::string& id) {
  const Value* jobs = file.find(kScheduledJobsKey);
  if (!jobs || !jobs->isArray()) return std::nullopt;
  for (const Value& job : jobs->array()) {
    // The list may hold entries that are not dictionaries, or ids that are not strings. Both are
    // passed over, and the first entry with a matching string id is returned.
    const Value* jobId = job.isDictionary() ? job.dictionary().find("id") : nullptr;
    if (jobId && jobId->isString() && jobId->string() == id) return job.dictionary();
  }
  return std::nullopt;
}

// A save changes, by id, only the jobs this controller changed, in the list
// as another process left it; the last writer wins for one job's own fields.
TEST_F(JobControllerTest, SaveChangesOnlyItsOwnChangedJobsInTheListAsStoredNow) {
  // Stored in the full form a job writes, so that an unchanged job compares equal to its stored
  // entry.
  const Value a = ComOrvaneScheduledJob::initFromDictionary(storedJob("A", "1"))->dictionaryRep();
  const Value b = ComOrvaneScheduledJob::initFromDictionary(storedJob("B", "2"))->dictionaryRep();
  storeFile({{kScheduledJobsKey, Array{a, b}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());

  // Meanwhile another process renames B, adds C and leaves a junk entry.
  Dictionary otherB = b.dictionary();
  otherB.set("name", "B renamed");
  const Value c = ComOrvaneScheduledJob::initFromDictionary(storedJob("C", "3"))->dictionaryRep();
  // The controller still holds the old B and knows nothing of C, so a save that wrote its whole
  // list would undo the rename and drop both C and the junk entry.
  storeFile({{kScheduledJobsKey, Array{a, Value(otherB), Value("junk"), c}},
             {kDefaultJobListVersionKey, 211}});

  controller.jobID("1")->setEnabled(true);
  // A write puts a new file in place of the old one, so a changed inode number shows that
  // something was written, and an equal one that nothing was.
  const ino_t before = [] {
    struct stat st;
    return stat(Preferences::domainFilePath().c_str(), &st) == 0 ? st.st_ino : 0;
  }();
  ASSERT_TRUE(controller.saveJobsToPrefs());
  const Dictionary file = storedFile();
  ASSERT_THAT(file.find(kScheduledJobsKey)->array(), SizeIs(4));
  EXPECT_EQ(*storedJobWithId(file, "1")->find("enabled"), Value(true));
  EXPECT_EQ(storedJobWithId(file, "2"), otherB);
  EXPECT_EQ(file.find(kScheduledJobsKey)->array()[2], Value("junk"));
  EXPECT_EQ(storedJobWithId(file, "3"), c.dictionary());

  // Nothing changed since: nothing is written.
  struct stat st;
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);
  const ino_t written = st.st_ino;
  // The first save must have settled the change to job 1; otherwise this one would write it a
  // second time.
  ASSERT_TRUE(controller.saveJobsToPrefs());
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, written);
}

// Another writer's change to a job this controller also changed stays:
// only the keys this controller changed are written.
// Also when the controller kept only the run dates of the stored forms
// between two passes (compactStoredForms(), as the daemon does): what is
// saved is the same.
TEST_F(JobControllerTest, SaveSetsOnlyTheKeysItChangedInAJobAnotherWriterChanged) {
  for (bool compacted : {false, true}) {
  SCOPED_TRACE(compacted ? "compacted" : "as read");
  const Value a = ComOrvaneScheduledJob::initFromDictionary(storedJob("A", "1"))->dictionaryRep();
  storeFile({{kScheduledJobsKey, Array{a}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());
  if (compacted) controller.compactStoredForms();

  // A front-end renames A, disables it and drops its idle wait meanwhile.
  Dictionary edited = a.dictionary();
  edited.set("name", "A renamed");
  edited.set("enabled", false);
  edited.erase("idleTime");
  storeFile({{kScheduledJobsKey, Array{Value(edited)}}, {kDefaultJobListVersionKey, 211}});

  ComOrvaneScheduledJob* job = controller.jobID("1");
  job->setLastRunStartDate(CalendarDate(800000000));
  job->setLastRunEndDate(CalendarDate(800000060));
  ASSERT_TRUE(controller.saveJobsToPrefs());
  std::optional<Dictionary> stored = storedJobWithId(storedFile(), "1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->find("name"), Value("A renamed"));
  EXPECT_EQ(*stored->find("enabled"), Value(false));
  EXPECT_FALSE(stored->contains("idleTime"));
  EXPECT_EQ(stored->find("lastRunStartDate")->date().seconds, 800000000);
  EXPECT_EQ(stored->find("lastRunEndDate")->date().seconds, 800000060);
  }
}

// A job changed beyond its run dates after its stored form was kept as its
// dates alone (no runner does so): the save says so and stores the change,
// taking the job as stored then for what it had read.
TEST_F(JobControllerTest, AJobChangedBeyondItsDatesAfterCompactingIsStoredWithALine) {
  const Value a = ComOrvaneScheduledJob::initFromDictionary(storedJob("A", "1"))->dictionaryRep();
  storeFile({{kScheduledJobsKey, Array{a}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());
  controller.compactStoredForms();
  CapturedLog log;
  controller.jobID("1")->setEnabled(false);
  ASSERT_TRUE(controller.saveJobsToPrefs());
  std::optional<Dictionary> stored = storedJobWithId(storedFile(), "1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->find("enabled"), Value(false));
  bool said = false;
  for (const testing::CapturedLine& line : log.entries)
    said |= line.message.find("changed beyond its run dates since it was saved") != std::string::npos;
  EXPECT_TRUE(said);
}

// A list stored in a shorter form than the job record's (without the keys
// it fills in, such as the run dates of jobs never run): a save fills them
// in only where nobody else has stored a value meanwhile, so a run date
// another process recorded for another job is never put back to "never".
TEST_F(JobControllerTest, KeysASaveOnlyFillsInNeverReplaceAnotherWritersValues) {
  const Value a = storedJob("A", "1"), b = storedJob("B", "2");
  storeFile({{kScheduledJobsKey, Array{a, b}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());

  // Another process runs B meanwhile and records its dates.
  Dictionary ranB = b.dictionary();
  ranB.set("lastRunStartDate", Date{800000000});
  ranB.set("lastRunEndDate", Date{800000060});
  storeFile({{kScheduledJobsKey, Array{a, Value(ranB)}}, {kDefaultJobListVersionKey, 211}});

  controller.jobID("1")->setLastRunStartDate(CalendarDate(800000100));
  ASSERT_TRUE(controller.saveJobsToPrefs());
  const Dictionary file = storedFile();
  std::optional<Dictionary> storedB = storedJobWithId(file, "2");
  ASSERT_TRUE(storedB);
  EXPECT_EQ(storedB->find("lastRunStartDate")->date().seconds, 800000000);
  EXPECT_EQ(storedB->find("lastRunEndDate")->date().seconds, 800000060);
  // What nobody set is filled in, in both jobs.
  const Dictionary full = ComOrvaneScheduledJob::initFromDictionary(b)->dictionaryRep();
  for (const auto& [key, value] : full) EXPECT_TRUE(storedB->contains(key)) << key;
  std::optional<Dictionary> storedA = storedJobWithId(file, "1");
  ASSERT_TRUE(storedA);
  EXPECT_EQ(storedA->find("lastRunStartDate")->date().seconds, 800000100);
  EXPECT_TRUE(storedA->contains("lastRunEndDate"));
}

// A store that stopped holding the job list (unreadable and set aside, or
// emptied) never gets a domain without jobs from a controller that read
// them: the whole list goes back with the version.
TEST_F(JobControllerTest, AListLostFromTheStoreIsWrittenBackWhole) {
  struct Loss {
    const char* label;
    std::string replacement;  // the file's new text
  };
  const Loss losses[] = {
      {"not a property list", "garbage <plist"},
      {"a domain without jobs",
       writeXmlPropertyList(Value(Dictionary{{kHistoryExpireTimeKey, Value(30)}}))},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.label);
    const Value a = ComOrvaneScheduledJob::initFromDictionary(storedJob("A", "1"))->dictionaryRep();
    const Value b = ComOrvaneScheduledJob::initFromDictionary(storedJob("B", "2"))->dictionaryRep();
    storeFile({{kScheduledJobsKey, Array{a, b}},
               {kDefaultJobListVersionKey, 211},
               {kHistoryExpireTimeKey, Value(12)}});
    ComOrvaneJobController controller(Preferences::shared(), center_);
    ASSERT_TRUE(controller.readJobsFromPrefs());
    root_.writeFile(Preferences::domainFilePath().substr(root_.path().size()), loss.replacement);

    controller.jobID("2")->setEnabled(true);
    CapturedLog log;
    ASSERT_TRUE(controller.saveJobsToPrefs());
    const Dictionary file = storedFile();
    ASSERT_TRUE(file.contains(kScheduledJobsKey));
    EXPECT_THAT(file.find(kScheduledJobsKey)->array(), SizeIs(2));
    EXPECT_EQ(*storedJobWithId(file, "2")->find("enabled"), Value(true));
    EXPECT_EQ(*file.find(kDefaultJobListVersionKey), Value(211));
    EXPECT_TRUE(file.contains(kHistoryExpireTimeKey));
    EXPECT_THAT(log.lines, Contains(HasSubstr("writing back the 2 jobs")));
  }
}

// A controller that never read a list from the store (nothing stored, the
// defaults merged) writes the defaults with the version, and never the
// version alone.
TEST_F(JobControllerTest, TheVersionIsNeverStoredWithoutAJobList) {
  storeFile({{kHistoryExpireTimeKey, Value(12)}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());
  ASSERT_TRUE(controller.saveJobsToPrefs());
  ASSERT_TRUE(storedFile().contains(kScheduledJobsKey));
  // The store is emptied by hand; this controller merged nothing new since.
  storeFile({{kHistoryExpireTimeKey, Value(12)}});
  ComOrvaneJobController reader(Preferences::shared(), center_);
  ASSERT_TRUE(reader.readJobsFromPrefs());
  ASSERT_THAT(reader.jobEnumerator(), SizeIs(5)) << "an empty store gives the built-in jobs";
}

// Entries that share an id are told apart by what they held when read: a
// change goes to the entry it was read from, never to the first with the
// id; when that entry changed meanwhile it is no longer known, and the
// change is dropped rather than put on another.
TEST_F(JobControllerTest, AChangeToAJobWhoseIdOthersShareGoesToItsOwnEntry) {
  const Value first = ComOrvaneScheduledJob::initFromDictionary(storedJob("First", "dup"))->dictionaryRep();
  const Value second = ComOrvaneScheduledJob::initFromDictionary(storedJob("Second", "dup"))->dictionaryRep();
  for (const bool changedMeanwhile : {false, true}) {
    SCOPED_TRACE(changedMeanwhile ? "the entry changed meanwhile" : "as read");
    storeFile({{kScheduledJobsKey, Array{first, second}}, {kDefaultJobListVersionKey, 211}});
    ComOrvaneJobController controller(Preferences::shared(), center_);
    ASSERT_TRUE(controller.readJobsFromPrefs());
    Dictionary secondNow = second.dictionary();
    if (changedMeanwhile) {
      secondNow.set("name", "Second renamed");
      storeFile({{kScheduledJobsKey, Array{first, Value(secondNow)}}, {kDefaultJobListVersionKey, 211}});
    }
    std::vector<ComOrvaneScheduledJob*> jobs = controller.jobEnumerator();
    ASSERT_THAT(jobs, SizeIs(2));
    ASSERT_EQ(jobs[1]->jobName(), "Second");
    jobs[1]->setEnabled(true);
    ASSERT_TRUE(controller.saveJobsToPrefs());
    const Array stored = storedFile().find(kScheduledJobsKey)->array();
    ASSERT_THAT(stored, SizeIs(2));
    EXPECT_EQ(stored[0], first) << "the change went to the first entry with the id";
    Dictionary expected = secondNow;
    if (!changedMeanwhile) expected.set("enabled", true);
    EXPECT_EQ(stored[1], Value(expected));
  }
}

// A version that is not a number reads as none, so the built-in jobs are
// merged once; the save then stores the version, so later runs do not merge
// them again and again.
TEST_F(JobControllerTest, AVersionThatIsNotANumberIsReplacedAndTheListDoesNotGrow) {
  for (const Value& version : {Value("two hundred"), Value(Array{}), Value(Date{0})}) {
    SCOPED_TRACE(writeXmlPropertyList(version));
    storeFile({{kScheduledJobsKey, Array{storedJob("Mine", "1")}},
               {kDefaultJobListVersionKey, version}});
    for (int run = 0; run < 3; ++run) {
      ComOrvaneJobController controller(Preferences::shared(), center_);
      ASSERT_TRUE(controller.readJobsFromPrefs());
      ASSERT_TRUE(controller.saveJobsToPrefs());
      const Dictionary file = storedFile();
      EXPECT_THAT(file.find(kScheduledJobsKey)->array(), SizeIs(6)) << "run " << run;
      EXPECT_EQ(*file.find(kDefaultJobListVersionKey), Value(211)) << "run " << run;
    }
  }
}

// The daemon's reload takes the list as stored now, and keeps the one in
// memory when the store has none to give.
TEST_F(JobControllerTest, ReloadTakesTheStoredListAndKeepsItsOwnWhenTheStoreHasNone) {
  const Value a = ComOrvaneScheduledJob::initFromDictionary(storedJob("A", "1"))->dictionaryRep();
  const Value b = ComOrvaneScheduledJob::initFromDictionary(storedJob("B", "2"))->dictionaryRep();
  storeFile({{kScheduledJobsKey, Array{a}}, {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());
  storeFile({{kScheduledJobsKey, Array{a, b}}, {kDefaultJobListVersionKey, 211}});
  EXPECT_TRUE(controller.reloadJobsFromPrefs());
  EXPECT_THAT(names(controller), ElementsAre("A", "B"));

  root_.writeFile(Preferences::domainFilePath().substr(root_.path().size()), "garbage");
  CapturedLog log;
  EXPECT_FALSE(controller.reloadJobsFromPrefs());
  EXPECT_THAT(names(controller), ElementsAre("A", "B"));
  EXPECT_THAT(log.lines, Contains(HasSubstr("Keeping the 2 jobs in memory")));
  EXPECT_THAT(storedFile().find(kScheduledJobsKey)->array(), SizeIs(2)) << "written back at once";
  ASSERT_TRUE(controller.reloadJobsFromPrefs());
  EXPECT_THAT(names(controller), ElementsAre("A", "B"));
}

// Two processes that find nothing stored both merge the defaults; the store
// gets them once.
TEST_F(JobControllerTest, DefaultsMergedByTwoProcessesAtOnceAreStoredOnce) {
  ComOrvaneJobController first(Preferences::shared(), center_);
  ASSERT_TRUE(first.readJobsFromPrefs());
  // A second preferences object on the same path stands in for the other process, with a state of
  // its own.
  Preferences other(Preferences::domainFilePath());
  ComOrvaneJobController second(other, center_);
  // Both controllers read before either saves, so each holds five merged defaults that are not
  // stored yet. The second save then meets the first one's jobs in the file and must leave five
  // there, not ten.
  ASSERT_TRUE(second.readJobsFromPrefs());
  ASSERT_TRUE(first.saveJobsToPrefs());
  ASSERT_TRUE(second.saveJobsToPrefs());
  const Dictionary file = storedFile();
  ASSERT_THAT(file.find(kScheduledJobsKey)->array(), SizeIs(5));
  // Looking the jobs up by the first controller's ids shows that the second save kept those
  // entries and did not put others in their place.
  for (size_t i = 0; i < kDefaultNames.size(); ++i)
    EXPECT_EQ(*storedJobWithId(file, first.jobEnumerator()[i]->jobID())->find("name"),
              Value(kDefaultNames[i]));
}

// Earlier releases ran the folders with run-parts itself. A stored job in
// exactly that form takes the built-in job's program and arguments, and only
// those; the next save stores it. Any other form is a person's and stays.
TEST_F(JobControllerTest, ABuiltInJobInItsEarlierFormIsUpgradedAndStoredOnce) {
  const Array builtIn = builtInDefaultJobs();
  auto earlier = [](const char* name, const char* id, std::string program,
                    std::vector<std::string> arguments) {
    Array list;
    for (const std::string& a : arguments) list.emplace_back(a[0] == '/' ? systemPath(a) : a);
    const Dictionary form{{"name", name},     {"id", id},
                          {"pathToScript", std::move(program)},
                          {"arguments", list}, {"logFileName", systemPath("/var/log/daily.out")},
                          {"enabled", false}, {"Schedule Type", "Interval"},
                          {"Schedule Info", Array{Value(2)}},
                          {"lastRunStartDate", Date{700000000}}};
    return ComOrvaneScheduledJob::initFromDictionary(Value(form))->dictionaryRep();
  };
  struct Case {
    Dictionary stored;
    std::optional<size_t> becomes;  // the built-in job whose program it takes
  } cases[] = {
      {earlier("Daily Unix Maintenance", "D", "/bin/run-parts", {"--report", "/etc/cron.daily"}), 0},
      {earlier("Weekly Unix Maintenance", "W", "/bin/run-parts", {"--report", "/etc/cron.weekly"}),
       1},
      {earlier("Monthly", "M", "/bin/run-parts", {"--report", "/etc/cron.monthly"}), 2},
      {earlier("Daily, verbose", "V", "/bin/run-parts",
               {"--report", "--verbose", "/etc/cron.daily"}),
       std::nullopt},
      {earlier("Daily, other run-parts", "U", "/usr/bin/run-parts",
               {"--report", "/etc/cron.daily"}),
       std::nullopt},
      {earlier("Another folder", "O", "/bin/run-parts", {"--report", "/etc/cron.hourly"}),
       std::nullopt},
  };
  Array stored;
  for (const Case& c : cases) stored.emplace_back(c.stored);
  storeFile({{kScheduledJobsKey, stored}, {kDefaultJobListVersionKey, 211}});
  {
    ComOrvaneJobController controller(Preferences::shared(), center_);
    ASSERT_TRUE(controller.readJobsFromPrefs());
    ASSERT_TRUE(controller.saveJobsToPrefs());
  }
  const Dictionary file = storedFile();
  for (const Case& c : cases) {
    const std::string id = c.stored.find("id")->string();
    SCOPED_TRACE(id);
    std::optional<Dictionary> now = storedJobWithId(file, id);
    ASSERT_TRUE(now);
    Dictionary expected = c.stored;
    if (c.becomes) {
      const Dictionary& job = builtIn[*c.becomes].dictionary();
      expected.set("pathToScript", *job.find("pathToScript"));
      expected.set("arguments", *job.find("arguments"));
    }
    for (const char* key : {"name", "pathToScript", "arguments", "logFileName", "enabled",
                            "Schedule Type", "Schedule Info", "lastRunStartDate"})
      EXPECT_EQ(*now->find(key), *expected.find(key)) << key;
  }
  EXPECT_EQ(*file.find(kDefaultJobListVersionKey), Value(211));

  // Once upgraded, a read and a save change nothing more.
  struct stat before;
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &before), 0);
  ComOrvaneJobController again(Preferences::shared(), center_);
  ASSERT_TRUE(again.readJobsFromPrefs());
  ASSERT_TRUE(again.saveJobsToPrefs());
  struct stat after;
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "nothing to write";
}

// What the job record cannot interpret comes back exactly as stored: a
// re-store of an up-to-date list changes nothing at all.
TEST_F(JobControllerTest, ReStoringKeepsWhatCannotBeInterpretedAndWritesNothing) {
  // Starting from the full form makes the odd values set below the only thing a re-store could
  // change.
  Dictionary odd = ComOrvaneScheduledJob::initFromDictionary(storedJob("Odd", "odd"))->dictionaryRep();
  odd.set("arguments", Array{Value("keep-me"), Value(5), Value("and-me")});
  odd.set("idleTime", "600");
  odd.set("enabled", "yes");
  odd.set("future key", Dictionary{{"x", 1}});
  Dictionary noStringId =
      ComOrvaneScheduledJob::initFromDictionary(storedJob("NoId", "x"))->dictionaryRep();
  // An id that is a number cannot be matched as a string, so this entry has to survive without
  // being found by id.
  noStringId.set("id", 5);
  const Value list = Array{Value(odd), Value("not a job"), Value(noStringId)};
  storeFile({{kScheduledJobsKey, list}, {kDefaultJobListVersionKey, 211}});
  struct stat before;
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &before), 0);

  ComOrvaneJobController controller(Preferences::shared(), center_);
  ASSERT_TRUE(controller.readJobsFromPrefs());
  ASSERT_TRUE(controller.saveJobsToPrefs());
  // Compares the whole list, so the order and the entry that is no job are covered too.
  EXPECT_EQ(*storedFile().find(kScheduledJobsKey), list);
  struct stat after;
  ASSERT_EQ(stat(Preferences::domainFilePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "nothing to write";
  // In memory the number is left out of the arguments, while the stored array keeps all three
  // elements.
  EXPECT_EQ(controller.jobID("odd")->arguments(), (std::vector<std::string>{"keep-me", "and-me"}));
}

// The front-end's list replaces the stored one whole (it may remove jobs).
TEST_F(JobControllerTest, AListHandedOverWholeIsStoredWhole) {
  storeFile({{kScheduledJobsKey, Array{storedJob("A", "1"), storedJob("B", "2")}},
             {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  // Leaves out job "1". Since the list is handed over whole, its absence means removal, whereas
  // after readJobsFromPrefs a stored job unknown to the controller is kept.
  const Value fromPane = Array{storedJob("B", "2")};
  ASSERT_TRUE(controller.readJobsFromDictArray(&fromPane));
  ASSERT_TRUE(controller.saveJobsToPrefs());
  const Dictionary file = storedFile();
  ASSERT_THAT(file.find(kScheduledJobsKey)->array(), SizeIs(1));
  EXPECT_TRUE(storedJobWithId(file, "2"));
}

// ---- Wrong-typed stored values ----

TEST_F(JobControllerTest, WrongTypedStoredValuesAreAbsentWithOneLogLine) {
  struct Case {
    const char* key;
    Value value;
  };
  const std::vector<Case> cases = {
      {kScheduledJobsKey, Value("jobs")},
      {kDefaultJobListVersionKey, Value("211")},
      {kHistoryExpireTimeKey, Array{}},
      {kHistoryAutoExpireEnableKey, Value("no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Just one key is stored for each case, so the single log line can be traced to it.
    storeFile({{c.key, c.value}});
    // Set up before the read and anew in each round, so the count starts at zero.
    CapturedLog log;
    ComOrvaneJobController controller(Preferences::shared(), center_);
    controller.readJobsFromPrefs();
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_THAT(log.lines, SizeIs(1));
    EXPECT_THAT(log.lines[0], HasSubstr(c.key));
    // Read as nothing stored: every default, the defaults' settings.
    EXPECT_THAT(names(controller), ElementsAreArray(kDefaultNames));
    EXPECT_TRUE(controller.configIsFactoryDefault());
    EXPECT_EQ(controller.jobListVersion(), 211);
    EXPECT_EQ(controller.historyExpireTime(), 90);
    EXPECT_EQ(controller.historyExpireEnabled(), true);
  }
}

TEST_F(JobControllerTest, StoredEntriesThatAreNotDictionariesAreLeftOut) {
  // The junk sits between two good jobs, to show that reading goes on after it and keeps their
  // order.
  storeFile({{kScheduledJobsKey, Array{storedJob("A", "1"), Value("junk"), storedJob("B", "2")}},
             {kDefaultJobListVersionKey, 211}});
  CapturedLog log;
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  EXPECT_THAT(names(controller), ElementsAre("A", "B"));
  EXPECT_THAT(log.lines, SizeIs(1));
}

// ---- Finding jobs and the list from the front-end ----

TEST_F(JobControllerTest, JobIDMatchesExactly) {
  // Two ids differ only in case, and one is used twice.
  storeFile({{kScheduledJobsKey, Array{storedJob("A", "ABC-1"), storedJob("B", "abc-1"),
                                       storedJob("C", "ABC-1")}},
             {kDefaultJobListVersionKey, 211}});
  ComOrvaneJobController controller(Preferences::shared(), center_);
  EXPECT_EQ(controller.jobID("ABC-1"), nullptr);  // nothing read yet
  EXPECT_EQ(controller.numberOfJobs(), 0u);
  controller.readJobsFromPrefs();
  // The job with the repeated id is still listed and counted, though a lookup by id reaches just
  // the first of the two.
  EXPECT_EQ(controller.numberOfJobs(), 3u);
  ASSERT_NE(controller.jobID("ABC-1"), nullptr);
  EXPECT_EQ(controller.jobID("ABC-1")->jobName(), "A");  // the first of two
  EXPECT_EQ(controller.jobID("abc-1")->jobName(), "B");
  EXPECT_EQ(controller.jobID("ABC-1\n"), nullptr);
  EXPECT_EQ(controller.jobID("ABC-"), nullptr);
  EXPECT_EQ(controller.jobID(""), nullptr);
}

TEST_F(JobControllerTest, ReadJobsFromDictArray) {
  ComOrvaneJobController controller(Preferences::shared(), center_);
  const Value good = Array{storedJob("A", "1"), storedJob("B", "2")};
  EXPECT_TRUE(controller.readJobsFromDictArray(&good));
  EXPECT_THAT(names(controller), ElementsAre("A", "B"));

  // An empty array is a valid list with no jobs, so the result is true, unlike for null.
  const Value empty = Array{};
  EXPECT_TRUE(controller.readJobsFromDictArray(&empty));
  EXPECT_EQ(controller.numberOfJobs(), 0u);

  // A single entry of the wrong type makes the whole handed-over list fail, whereas a read from
  // the store leaves out just that entry.
  const Value withJunk = Array{storedJob("A", "1"), Value(3)};
  const Value notAnArray = Dictionary{};
  // The cast gives all three elements the same type; a bare nullptr would keep the compiler from
  // deducing the list's element type.
  for (const Value* bad : {static_cast<const Value*>(nullptr), &withJunk, &notAnArray}) {
    // Fills the controller again before each bad list, so the zero below shows that a failed read
    // drops the jobs it held before.
    EXPECT_TRUE(controller.readJobsFromDictArray(&good));
    EXPECT_FALSE(controller.readJobsFromDictArray(bad));
    EXPECT_EQ(controller.numberOfJobs(), 0u);
    EXPECT_THAT(controller.jobDictArray(), IsEmpty());
  }
}

TEST_F(JobControllerTest, JobDictArrayIsEachJobsDictionaryForm) {
  ComOrvaneJobController controller(Preferences::shared(), center_);
  const Value list = Array{storedJob("A", "1"), storedJob("B", "2")};
  ASSERT_TRUE(controller.readJobsFromDictArray(&list));
  const Array dictionaries = controller.jobDictArray();
  ASSERT_THAT(dictionaries, SizeIs(2));
  EXPECT_EQ(dictionaries[0].dictionary(), controller.jobID("1")->dictionaryRep());
  EXPECT_EQ(dictionaries[1].dictionary(), controller.jobID("2")->dictionaryRep());
}

// ---- The factory-default flag ----

TEST_F(JobControllerTest, ChangeNotificationClearsTheFactoryDefaultFlagUntilTheNextRead) {
  ComOrvaneJobController controller(Preferences::shared(), center_);
  controller.readJobsFromPrefs();
  ASSERT_TRUE(controller.configIsFactoryDefault());

  // Reaches the controller through the center it was built with. The flag changes without a save,
  // and nothing is written to the file.
  center_.postNotificationName(kScheduledJobWasChangedNotification);
  EXPECT_FALSE(controller.configIsFactoryDefault());
  center_.postNotificationName("Another notification");
  EXPECT_FALSE(controller.configIsFactoryDefault());

  controller.readJobsFromPrefs();
  // The flag is worked out anew from what is stored. Nothing was saved in between, so the file
  // still has no list and the flag is true again.
  EXPECT_TRUE(controller.configIsFactoryDefault());
}

TEST_F(JobControllerTest, ControllerStopsObservingWhenDestroyed) {
  {
    ComOrvaneJobController controller(Preferences::shared(), center_);
    // The controller observes from its construction on; no read is needed first.
    EXPECT_EQ(center_.observerCount(kScheduledJobWasChangedNotification), 1u);
  }
  EXPECT_EQ(center_.observerCount(kScheduledJobWasChangedNotification), 0u);
  // An observer left behind would be called here on a controller that no longer exists.
  center_.postNotificationName(kScheduledJobWasChangedNotification);  // nobody to reach
}

TEST_F(JobControllerTest, FreshControllerState) {
  ComOrvaneJobController controller(Preferences::shared(), center_);
  EXPECT_FALSE(controller.configIsFactoryDefault());
  EXPECT_FALSE(controller.shouldRunJobs());
  // Before the first read the version and the history have no value at all, which differs from
  // zero or an empty list.
  EXPECT_FALSE(controller.jobListVersion().has_value());
  EXPECT_FALSE(controller.jobHistory().has_value());
  // This is the order in which a pass groups due jobs; a type not named here is never collected.
  EXPECT_THAT(controller.jobTypePriorityList(), ElementsAre("Wake", "Interval", "Weekly", "Monthly"));
}

}  // namespace
}  // namespace tolvern
