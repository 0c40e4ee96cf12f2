/*
 * Exercises the managed jobs against real files in a temporary root, since links, owners, modes
 * and times decide what is taken. The fixture makes the folder and drop() fills it; the tests then
 * read it and look at the jobs and at the captured log lines. The fingerprint test changes the
 * folder step by step, and the run state test needs no files at all. The last fixture starts from
 * one managed job and feeds lists, as a front-end would return them, to takeOutManagedJobs().
 */
#include "jobs/managed_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plist_xml.h"
#include "testsupport/captured_log.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

Dictionary job(const std::string& id, const std::string& name = "") {
  return Dictionary{{"id", id},
                    {"name", name.empty() ? "Job " + id : name},
                    {"pathToScript", "/usr/local/sbin/" + id},
                    {"Schedule Type", "Interval"},
                    {"Schedule Info", Array{1}},
                    {"enabled", true}};
}

std::string plist(const Value& value) { return writeXmlPropertyList(value); }

// A binary property list as plistlib writes one, of the Python expression
// `value`.
std::string binaryPlist(const std::string& value) {
  // The text is pasted into Python source, so escapes are resolved there: "\\x07" in a C++ literal
  // reaches Python as \x07 and becomes a bell character in the list.
  testing::RunResult r = testing::runProcess(
      {.argv = {"/usr/bin/python3", "-c",
                "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" + value +
                    ", fmt=plistlib.FMT_BINARY))"}});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  return r.out;
}

// Dereferences the id unchecked, which holds because a job without a string id is never taken.
std::vector<std::string> idsOf(const ManagedJobs& managed) {
  std::vector<std::string> ids;
  for (const Dictionary& d : managed.jobs) ids.push_back(d.find("id")->string());
  return ids;
}

class ManagedJobsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.makeDirs(kManagedJobsFolder); }
  void drop(const std::string& name, const std::string& content, mode_t mode = 0644) {
    root_.writeFile(std::string(kManagedJobsFolder) + "/" + name, content, mode);
    // chmod sets the exact mode whatever the umask; under a umask of 022 a file created with 0664
    // would end as 0644 and the test of writable files would lose its point.
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  std::string at(const std::string& name) const {
    return root_.at(std::string(kManagedJobsFolder) + "/" + name);
  }
  testing::TempRoot root_;
};

TEST_F(ManagedJobsTest, EveryFileGivesItsJobsInTheOrderOfTheNames) {
  Dictionary withDates = job("one");
  withDates.set("lastRunStartDate", Value(Date{100}));
  // Dropped before the file "10-pair.plist", so the expected order can come only from the names.
  // Within that file the array's own order is kept.
  drop("20-backup.plist", plist(Value(withDates)));
  drop("10-pair.plist", plist(Value(Array{job("two"), job("three")})));
  drop(".hidden.plist", plist(Value(job("hidden"))));
  drop("30-binary", binaryPlist("{'id': 'bin', 'name': 'Binary', 'pathToScript': '/bin/true'}"));
  testing::CapturedLog log;
  ManagedJobs managed = readManagedJobs({"stored"});
  EXPECT_THAT(log.lines, IsEmpty());
  EXPECT_THAT(idsOf(managed), ElementsAre("two", "three", "one", "bin"));
  const Dictionary* one = managed.job("one");
  ASSERT_NE(one, nullptr);
  // The mark holds the path without the temporary root in front.
  EXPECT_EQ(one->find(kManagedByKey)->string(), "/etc/tolvern/jobs.d/20-backup.plist");
  EXPECT_FALSE(one->contains("lastRunStartDate")) << "a file's run dates are not taken";
  EXPECT_EQ(one->find("pathToScript")->string(), "/usr/local/sbin/one");
  EXPECT_EQ(managed.job("hidden"), nullptr);
}

// A bad file is refused whole, with one line naming it and why; the files
// beside it are taken.
TEST_F(ManagedJobsTest, ABadFileIsRefusedWithOneLineAndChangesNothingElse) {
  Dictionary noId = job("x");
  noId.erase("id");
  Dictionary noName = job("noname");
  noName.erase("name");
  Dictionary relative = job("relative");
  relative.set("pathToScript", "bin/true");
  // `name` is the file's name, and `says` a part of the one log line expected for it. Some rows
  // depend on more than their content: "zz-later" repeats the id of "good" and loses because its
  // name sorts after it, and "big" is only spaces but must be refused for its size before it is
  // parsed.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"garbage", "this is no property list", 0644, "it is not a property list"},
      {"string", plist(Value("a job?")), 0644, "it holds a string, not a job"},
      {"mixed", plist(Value(Array{job("m1"), Value(3)})), 0644, "it holds an integer, not a job"},
      {"no-id", plist(Value(noId)), 0644, "a job without an \"id\""},
      {"no-name", plist(Value(noName)), 0644, "job noname has no \"name\""},
      {"relative", plist(Value(relative)), 0644, "no \"pathToScript\" that is an absolute path"},
      {"control",
       binaryPlist("{'id': 'control', 'name': 'bell\\x07', 'pathToScript': '/bin/true'}"), 0644,
       "text a property list cannot carry"},
      {"stored-id", plist(Value(job("stored"))), 0644, "its job stored has the id of another job"},
      {"twice", plist(Value(Array{job("t"), job("t")})), 0644, "its job t has the id of another job"},
      {"zz-later", plist(Value(job("good"))), 0644, "its job good has the id of another job"},
      {"writable", plist(Value(job("w"))), 0664, "it is writable by group or others"},
      {"big", std::string(kLargestManagedFile + 1, ' '), 0644, "it holds more than"},
  };
  drop("good", plist(Value(job("good"))));
  drop("linked", plist(Value(job("linked"))));
  for (const Case& c : cases) drop(c.name, c.content, c.mode);
  // The link points at a file that is itself accepted, so only its being a link can refuse it.
  ASSERT_EQ(symlink(at("good").c_str(), at("link").c_str()), 0);
  // The second name lies outside the managed folder, yet it raises the link count of the file
  // inside to 2.
  ASSERT_EQ(link(at("linked").c_str(), root_.at("/second-name").c_str()), 0);
  testing::CapturedLog log;
  ManagedJobs managed = readManagedJobs({"stored"});
  // The list "mixed" holds the valid job m1 before its bad element; its absence here shows that a
  // file is refused whole.
  EXPECT_THAT(idsOf(managed), ElementsAre("good"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> about;
    // The slash and the colon enclose the full file name, so a name that merely begins or ends
    // like another does not match.
    for (const std::string& line : log.lines)
      if (line.find(std::string("jobs.d/") + c.name + ":") != std::string::npos) about.push_back(line);
    EXPECT_THAT(about, ElementsAre(HasSubstr(c.says)));
  }
  EXPECT_THAT(log.lines, ::testing::Contains(HasSubstr("jobs.d/link: it is a symbolic link")));
  // A second name outside the folder would let its owner change the file.
  EXPECT_THAT(log.lines, ::testing::Contains(HasSubstr("jobs.d/linked: it has 2 links")));
  // One line for each of the 12 cases, one for "link" and one for "linked" make 14; a line about
  // "good" or a second line about a bad file would break the count.
  EXPECT_THAT(log.lines, SizeIs(std::size(cases) + 2));
}

TEST_F(ManagedJobsTest, AFolderOthersCouldChangeOrReachedThroughALinkGivesNoJobs) {
  drop("good", plist(Value(job("good"))));
  {
    ASSERT_EQ(chmod(root_.at(kManagedJobsFolder).c_str(), 0775), 0);
    testing::CapturedLog log;
    EXPECT_THAT(readManagedJobs({}).jobs, IsEmpty());
    EXPECT_THAT(log.lines, ElementsAre(HasSubstr("/etc/tolvern/jobs.d: it is writable by group or others")));
    // Restored so that the next refusal can come only from the link.
    ASSERT_EQ(chmod(root_.at(kManagedJobsFolder).c_str(), 0755), 0);
  }
  // The link replaces the parent folder, not jobs.d itself, which shows that the steps on the way
  // are checked as well as the last one.
  ASSERT_EQ(rename(root_.at("/etc/tolvern").c_str(), root_.at("/etc/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(root_.at("/etc/elsewhere").c_str(), root_.at("/etc/tolvern").c_str()), 0);
  {
    testing::CapturedLog log;
    EXPECT_THAT(readManagedJobs({}).jobs, IsEmpty());
    EXPECT_THAT(log.lines, ElementsAre(HasSubstr("/etc/tolvern is a symbolic link")));
  }
  // Removes just the link; the real folder stays under its other name, and the managed path now
  // leads nowhere.
  ASSERT_EQ(unlink(root_.at("/etc/tolvern").c_str()), 0);
  testing::CapturedLog log;
  EXPECT_THAT(readManagedJobs({}).jobs, IsEmpty());
  EXPECT_THAT(log.lines, IsEmpty()) << "no folder: nothing to say";
}

TEST_F(ManagedJobsTest, TheFingerprintChangesWithEveryChangeOfTheFolder) {
  std::string last = managedJobsFingerprint();
  // Moves `last` forward on each call, so every expectation compares with the step just before it
  // and not with the start.
  auto changed = [&] {
    std::string now = managedJobsFingerprint();
    bool differs = now != last;
    last = now;
    return differs;
  };
  EXPECT_FALSE(changed());
  drop("a.plist", plist(Value(job("a"))));
  EXPECT_TRUE(changed()) << "added";
  EXPECT_FALSE(changed());
  // Rewritten in place, same size, within the same second.
  drop("a.plist", plist(Value(job("b"))));
  // The ids "a" and "b" give texts of equal length, so the size cannot show the change; the inode
  // or the nanoseconds of the times must.
  EXPECT_TRUE(changed()) << "rewritten";
  // A rename leaves the file's content and size alone, but the entry's name is part of the
  // fingerprint.
  ASSERT_EQ(rename(at("a.plist").c_str(), at("c.plist").c_str()), 0);
  EXPECT_TRUE(changed()) << "renamed";
  ASSERT_EQ(chmod(at("c.plist").c_str(), 0664), 0);
  EXPECT_TRUE(changed()) << "made writable";
  ASSERT_EQ(unlink(at("c.plist").c_str()), 0);
  EXPECT_TRUE(changed()) << "removed";
  testing::removeTree(root_.at("/etc/tolvern"));
  EXPECT_TRUE(changed()) << "folder gone";
  EXPECT_EQ(last, "none");
}

TEST(ManagedRunStateTest, TheStoredDatesOfAJobAreAppliedAndTakenBack) {
  Dictionary form = job("daily");
  // The entry "other" must not reach the job "daily", whose dates are picked by its id.
  Value states(Dictionary{
      {"daily", Dictionary{{"lastRunStartDate", Value(Date{1000})},
                           {"lastRunEndDate", Value(Date{1060})}}},
      {"other", Dictionary{{"lastRunStartDate", Value(Date{5})}}}});
  Dictionary applied = withRunState(form, &states);
  EXPECT_EQ(applied.find("lastRunStartDate")->date().seconds, 1000);
  EXPECT_EQ(applied.find("lastRunEndDate")->date().seconds, 1060);
  // Taking the state back out gives exactly the stored entry, so writing it again loses nothing.
  EXPECT_EQ(runStateOf(applied), states.dictionary().find("daily")->dictionary());
  EXPECT_EQ(withRunState(form, nullptr), form);
  // A state that is not a dictionary is ignored, and the form comes back unchanged.
  Value wrong(Dictionary{{"daily", Value("yesterday")}});
  EXPECT_EQ(withRunState(form, &wrong), form);
}

class TakeOutTest : public ManagedJobsTest {
 protected:
  void SetUp() override {
    // The base creates the folder that drop() writes into, so it has to run first.
    ManagedJobsTest::SetUp();
    drop("m.plist", plist(Value(job("m", "Managed"))));
    current_ = readManagedJobs({"s"});
    ASSERT_THAT(idsOf(current_), ElementsAre("m"));
  }
  // The managed job as -r gives it: with run dates.
  Value asRead() const {
    Dictionary m = *current_.job("m");
    // The current form has no run dates, so this copy always differs from it by one; the cases
    // without a list as read pass only because such a difference is ignored.
    m.set("lastRunStartDate", Value(Date{10}));
    return Value(m);
  }
  ManagedJobs current_;
};

TEST_F(TakeOutTest, ManagedJobsAreNeverStoredAndNeverChangedFromAFrontEnd) {
  const Value stored(job("s"));
  Value changed = asRead();
  changed.dictionary().set("enabled", false);
  Value newerDates = asRead();
  newerDates.dictionary().set("lastRunStartDate", Value(Date{99}));
  // It has no mark, so only its id gives it away.
  Value stolenId(job("m"));  // a job of the front-end's given the managed id
  Value forged(job("f"));
  // The opposite case: it is marked, but no file supplies the id "f".
  forged.dictionary().set(kManagedByKey, "/etc/tolvern/jobs.d/f.plist");
  // `read` without a value stands for a front-end that gives no list as read; a null pointer is
  // then passed. In the row with the id given to a new job, "m" is managed now but absent from
  // `read`, which tells a new job from a changed one.
  struct Case {
    const char* what;
    Array now;
    std::optional<Array> read;
    const char* refusal;  // empty: taken out
  } cases[] = {
      {"unchanged", {stored, asRead()}, Array{stored, asRead()}, ""},
      {"other run dates", {stored, newerDates}, Array{stored, asRead()}, ""},
      {"without the list as read", {stored, asRead()}, std::nullopt, ""},
      {"changed", {stored, changed}, Array{stored, asRead()},
       "job \"Managed\" is managed by /etc/tolvern/jobs.d/m.plist and can be changed only there"},
      {"changed, without the list as read", {stored, changed}, std::nullopt,
       "can be changed only there"},
      {"removed", {stored}, Array{stored, asRead()},
       "job \"Managed\" is managed by /etc/tolvern/jobs.d/m.plist and can be removed only there"},
      {"its id given to a new job", {stored, stolenId}, Array{stored}, "its id cannot be given"},
      {"a forged mark", {stored, forged}, Array{stored}, "is marked as managed; only a file in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies, because takeOutManagedJobs() edits both lists in place.
    Array now = c.now;
    std::optional<Array> read = c.read;
    std::optional<std::string> why = takeOutManagedJobs(&now, read ? &*read : nullptr, current_);
    if (*c.refusal) {
      ASSERT_TRUE(why);
      EXPECT_THAT(*why, HasSubstr(c.refusal));
    } else {
      EXPECT_FALSE(why) << *why;
      // The stored job must survive untouched while the managed one beside it goes.
      EXPECT_THAT(now, ElementsAre(stored));
      if (read) {
        EXPECT_THAT(*read, ElementsAre(stored));
      }
    }
  }
}

// A job read as managed whose file has gone since is not stored either.
TEST_F(TakeOutTest, AJobWhoseFileWentAwayIsDropped) {
  Array now{Value(job("s")), asRead()};
  Array read = now;
  // An empty ManagedJobs stands for the folder after the file is gone. The job "m" is still marked
  // and also in `read`, so it is dropped and not refused as a forged mark would be.
  std::optional<std::string> why = takeOutManagedJobs(&now, &read, ManagedJobs{});
  EXPECT_FALSE(why) << *why;
  EXPECT_THAT(now, ElementsAre(Value(job("s"))));
  EXPECT_THAT(read, ElementsAre(Value(job("s"))));
}

}  // namespace
}  // namespace tolvern
