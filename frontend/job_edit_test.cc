/*
 * Exercises the lookup, change, check and list operations of job_edit.h on job dictionaries held
 * in memory. The start checks look at real paths, so the log files, folders and programs the tests
 * name lie in a temporary folder or are expected on the machine. Where a test needs an acceptable
 * job it takes one from job() and spoils or changes single fields, so that a refusal can be traced
 * to that field. Changes go through applyJobChanges for a lone dictionary and through addJob or
 * editJob for a list, which add the name clash and the start checks.
 */
#include "frontend/job_edit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tolvern::frontend {
namespace {

// A folder of this process's own for the jobs' log files, as a run would
// take them; gone when the tests are.
const std::string& logFolder() {
  // A function-local static, so the folder is made at the first call and removed when the process
  // ends, after the tests that used it.
  static const struct Folder {
    Folder() {
      // mkdtemp writes the name it chose over the X's, so the template has to be a writable array,
      // not a string literal.
      char made[] = "/tmp/job-edit-test.XXXXXX";
      if (mkdtemp(made)) path = made;
      // mkdtemp creates the folder for its owner alone. This mode lets others read it but not
      // write to it, and a log folder writable by others is refused by the start check.
      chmod(path.c_str(), 0755);
    }
    ~Folder() {
      // The path stays empty when mkdtemp failed, and then there is nothing to remove.
      if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
  } folder;
  return folder.path;
}

// Makes a job that passes the field checks and the start checks as it stands, given a name that is
// not empty. The log file is named after the id, so jobs with different ids get different logs in
// the shared folder.
Dictionary job(const std::string& name, const std::string& id) {
  Dictionary d = newJobDictionary();
  d.set("name", name);
  d.set("id", id);
  // The start check looks for the program on disk, and the tests that expect no warning need a
  // regular file at this path.
  d.set("pathToScript", "/bin/true");
  d.set("logFileName", logFolder() + "/" + id + ".log");
  return d;
}

// Positions count from 0 in the list below. The order tried is id, exact name, then either one in
// another letter case; a later step counts only when the earlier ones found nothing.
TEST(JobEditTest, FindsByIdFirstThenByAnUnsharedNameThenInAnyLetterCase) {
  // "ID-1" is the id of the first job and the name of the second, "Twin" is shared exactly, and
  // the three spellings of "backup" differ only in case. "ab-8" is an id in lower case, for the
  // last step to find.
  Array jobs{job("Daily", "ID-1"),  job("ID-1", "ID-2"),   job("Twin", "ID-3"),
             job("Twin", "ID-4"),   job("Backup", "ID-5"), job("BACKUP", "ID-6"),
             job("backup", "ID-7"), job("Report", "ab-8")};
  std::string error;
  EXPECT_EQ(findJob(jobs, "ID-1", &error), 0u);  // the id wins over a job named so
  EXPECT_EQ(findJob(jobs, "Daily", &error), 0u);
  EXPECT_EQ(findJob(jobs, "ID-4", &error), 3u);
  // Two jobs match exactly, so the search stops here with an error. It lists only the ids, as the
  // name is the same for both.
  EXPECT_FALSE(findJob(jobs, "Twin", &error));
  EXPECT_NE(error.find("ID-3, ID-4"), std::string::npos) << error;
  // No exact match this time, so the error comes from the letter-case step, which gives each
  // stored name along with its id.
  EXPECT_FALSE(findJob(jobs, "twin", &error));
  EXPECT_NE(error.find("\"Twin\" (ID-3), \"Twin\" (ID-4)"), std::string::npos) << error;
  // Another letter case finds the one job it fits...
  EXPECT_EQ(findJob(jobs, "daily", &error), 0u);
  EXPECT_EQ(findJob(jobs, "REPORT", &error), 7u);
  // The letter-case step covers ids as well as names.
  EXPECT_EQ(findJob(jobs, "AB-8", &error), 7u);
  // ...an exact name wins over the others alike...
  EXPECT_EQ(findJob(jobs, "backup", &error), 6u);
  // ...and where several fit and none exactly, each is named.
  EXPECT_FALSE(findJob(jobs, "BackUp", &error));
  EXPECT_EQ(error,
            "job \"BackUp\": no job has exactly this name, and several do in another letter case: "
            "\"Backup\" (ID-5), \"BACKUP\" (ID-6), \"backup\" (ID-7); name one exactly or by its id");
  EXPECT_FALSE(findJob(jobs, "Nightly", &error));
  EXPECT_EQ(error, "job \"Nightly\": no job has this name or id");
}

// A fresh id cannot be compared with a fixed text, so its length is checked, and two calls have to
// give different ids.
TEST(JobEditTest, ANewJobIsAnEveryDayJobWithAFreshId) {
  Dictionary d = newJobDictionary();
  EXPECT_EQ(d.find("Schedule Type")->string(), "Interval");
  EXPECT_EQ(d.find("Schedule Info")->array(), Array{Value(1)});
  EXPECT_EQ(d.find("id")->string().size(), 36u);
  EXPECT_NE(newJobDictionary().find("id")->string(), d.find("id")->string());
}

// Three changes are applied to the same dictionary in turn, each building on what the last one
// left: set, set again, then remove.
TEST(JobEditTest, ChangesOnlyTheFieldsNamedAndKeepsUnknownKeys) {
  Dictionary d = job("Daily", "ID-1");
  d.set("someday key", "kept");
  JobChanges changes;
  // Given in lower case on purpose: the stored kind has to come out as "Weekly".
  changes.scheduleType = "weekly";
  changes.scheduleInfo = std::vector<int64_t>{0, 6};
  changes.arguments = std::vector<std::string>{"-v", "two words"};
  changes.configValues = {{"lang", Value("en")}};
  std::string error;
  ASSERT_TRUE(applyJobChanges(&d, changes, &error)) << error;
  EXPECT_EQ(d.find("Schedule Type")->string(), "Weekly");
  EXPECT_EQ(d.find("Schedule Info")->array(), (Array{Value(0), Value(6)}));
  EXPECT_EQ(d.find("arguments")->array(), (Array{Value("-v"), Value("two words")}));
  EXPECT_EQ(d.find("JobVarValues")->dictionary(),
            (Dictionary{{"lang", Dictionary{{"varString", "en"}, {"description", "lang"}}}}));
  // A second value replaces the entry's value and keeps its label.
  d.find("JobVarValues")->dictionary().find("lang")->dictionary().set("description", "Language");
  JobChanges again;
  again.configValues = {{"lang", Value("fr")}};
  ASSERT_TRUE(applyJobChanges(&d, again, &error)) << error;
  EXPECT_EQ(d.find("JobVarValues")->dictionary(),
            (Dictionary{{"lang", Dictionary{{"varString", "fr"}, {"description", "Language"}}}}));
  // Neither change named these two keys, so both must have come through untouched.
  EXPECT_EQ(d.find("someday key")->string(), "kept");
  EXPECT_EQ(d.find("name")->string(), "Daily");

  JobChanges removal;
  // A key paired with no value removes its entry. "lang" was the last one, so the whole
  // "JobVarValues" dictionary goes too rather than staying behind empty.
  removal.configValues = {{"lang", std::nullopt}};
  removal.logFile = "";
  // A wake schedule has no days. The change names no scheduleInfo, yet the days of the weekly
  // schedule must not linger under the new kind.
  removal.scheduleType = "Wake";
  ASSERT_TRUE(applyJobChanges(&d, removal, &error)) << error;
  EXPECT_FALSE(d.contains("JobVarValues"));
  EXPECT_FALSE(d.contains("logFileName"));
  EXPECT_FALSE(d.contains("Schedule Info"));
}

// Each row makes one change that must be refused, gives a piece of the expected error, and is
// tried on a newly made job, so no row depends on another.
TEST(JobEditTest, RefusalsNameTheFieldAndLeaveTheJobAsItWas) {
  struct Case {
    const char* what;
    JobChanges changes;
    const char* errorHas;
  };
  std::vector<Case> cases;
  // The setter is a generic parameter because every lambda has its own type. It fills an empty
  // JobChanges, so a row holds only the fields it sets.
  auto add = [&](const char* what, auto set, const char* errorHas) {
    JobChanges c;
    set(c);
    cases.push_back({what, c, errorHas});
  };
  add("weekday 7", [](JobChanges& c) { c.scheduleType = "Weekly"; c.scheduleInfo = std::vector<int64_t>{1, 7}; },
      "7 is outside 0 (Sunday) to 6 (Saturday)");
  add("weekday -1", [](JobChanges& c) { c.scheduleType = "Weekly"; c.scheduleInfo = std::vector<int64_t>{-1}; },
      "-1 is outside");
  add("month day 32", [](JobChanges& c) { c.scheduleType = "Monthly"; c.scheduleInfo = std::vector<int64_t>{32}; },
      "32 is outside 1 to 31");
  add("month day 0", [](JobChanges& c) { c.scheduleType = "Monthly"; c.scheduleInfo = std::vector<int64_t>{0}; },
      "0 is outside 1 to 31");
  add("empty weekly", [](JobChanges& c) { c.scheduleType = "Weekly"; c.scheduleInfo = std::vector<int64_t>{}; },
      "needs at least one day");
  // No kind is set here: job() already has an Interval schedule, so the 0 is taken as its number
  // of days.
  add("interval 0", [](JobChanges& c) { c.scheduleInfo = std::vector<int64_t>{0}; },
      "1 or more");
  // Unlike an unacceptable value, an unknown kind cannot be applied at all, so this is refused
  // before there is a finished job to check.
  add("unknown kind", [](JobChanges& c) { c.scheduleType = "Hourly"; }, "not one of interval, weekly, monthly, wake");
  add("relative program", [](JobChanges& c) { c.program = "bin/backup"; }, "program: \"bin/backup\" is not an absolute path");
  add("relative log", [](JobChanges& c) { c.logFile = "backup.log"; }, "log file:");
  add("empty name", [](JobChanges& c) { c.name = ""; }, "name:");
  add("idle seconds", [](JobChanges& c) { c.idleTime = -5; }, "idle seconds:");
  add("a control character in the name", [](JobChanges& c) { c.name = "Daily\x1b[2J"; },
      "name: it holds a character that cannot be stored");
  // The length is given because the constructor from a plain literal would stop at the NUL and
  // leave "a", which is acceptable.
  add("a NUL in an argument", [](JobChanges& c) { c.arguments = std::vector<std::string>{std::string("a\0b", 3)}; },
      "arguments: it holds a character");
  add("a noncharacter in the log", [](JobChanges& c) { c.logFile = "/var/log/\uFFFE"; },
      "log file: it holds a character");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary d = job("Daily", "ID-1");
    // The whole dictionary is compared afterwards, so a refused change that altered some other key
    // would show as well.
    const Dictionary before = d;
    std::string error;
    EXPECT_FALSE(applyJobChanges(&d, c.changes, &error));
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    EXPECT_EQ(d, before);
  }
}

// A job wrong in every field is refused for each of them at once, in the
// order of the fields; validateJob names the first.
TEST(JobEditTest, EveryRefusalOfAJobIsToldAtOnce) {
  Array jobs{job("Daily", "ID-1"), job("Taken", "ID-2")};
  Dictionary d = job("", "ID-3");
  d.set("pathToScript", "bin/backup");
  // Set straight into the dictionary, since JobChanges can only carry texts as arguments and could
  // not express this fault.
  d.set("arguments", Array{Value(1)});
  d.set("Schedule Type", "Monthly");
  d.set("Schedule Info", Array{Value(32)});
  d.set("logFileName", "backup.log");
  d.set("idleTime", -1);
  d.set("JobVarValues", "not a dictionary");
  std::vector<std::string> refusals = jobRefusals(d);
  // The order matters as much as the names: entry i is matched with refusal i below.
  const char* fields[] = {"name: ",          "program: ",     "arguments: ",
                          "schedule days: ", "log file: ",    "idle seconds: ",
                          "configuration values: "};
  // Has to stop the test on a mismatch, because the loop uses the refusal's index to read from
  // fields.
  ASSERT_EQ(refusals.size(), std::size(fields));
  // rfind with position 0 can match only at the start, so this asks whether the refusal begins
  // with the field's name.
  for (size_t i = 0; i < refusals.size(); ++i)
    EXPECT_EQ(refusals[i].rfind(fields[i], 0), 0u) << refusals[i];
  std::string error;
  EXPECT_FALSE(validateJob(d, &error));
  EXPECT_EQ(error, refusals.front());

  // In a list: a name another job has comes first, the job's own place
  // is no clash, and a good job has none.
  d.set("name", "Taken");
  // The clash takes the place of the empty-name refusal, so the count stays at seven.
  refusals = jobRefusalsIn(jobs, d, std::nullopt);
  ASSERT_EQ(refusals.size(), std::size(fields));
  EXPECT_EQ(refusals.front(), "name: another job is already called \"Taken\"");
  // At index 1 the stored job is already called "Taken", so the name is no longer refused and six
  // of the seven remain.
  EXPECT_EQ(jobRefusalsIn(jobs, d, 1).size(), std::size(fields) - 1);
  EXPECT_TRUE(jobRefusalsIn(jobs, job("New", "ID-4"), std::nullopt).empty());
  EXPECT_TRUE(validateJob(job("New", "ID-4"), &error));
}

// Both refused additions must leave the list at two jobs, which the size check after them
// confirms.
TEST(JobEditTest, AddingAndRenamingKeepNamesApart) {
  Array jobs{job("Daily", "ID-1"), job("Weekly", "ID-2")};
  std::string error;
  EXPECT_FALSE(addJob(&jobs, job("Daily", "ID-3"), &error));
  EXPECT_NE(error.find("already called \"Daily\""), std::string::npos) << error;
  Dictionary bad = job("New", "ID-4");
  bad.set("pathToScript", "relative");
  EXPECT_FALSE(addJob(&jobs, bad, &error));
  EXPECT_EQ(jobs.size(), 2u);

  JobChanges rename;
  rename.name = "Weekly";
  // Refused because the job at index 1 has this name.
  EXPECT_FALSE(editJob(&jobs, 0, rename, &error));
  rename.name = "Daily";  // its own name is no clash
  EXPECT_TRUE(editJob(&jobs, 0, rename, &error)) << error;
  ASSERT_TRUE(addJob(&jobs, job("New", "ID-5"), &error)) << error;
  // Takes out "Weekly". The job added at index 2 moves down to index 1, so indexes taken before a
  // removal no longer hold.
  removeJob(&jobs, 1);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].dictionary().find("id")->string(), "ID-5");
}

// What the tool's start would refuse is refused at its field, what may be
// mended before the run (a program not installed yet) only warned of; an
// edit is checked only in what it changes, so a job stored before the rule
// can still be disabled or renamed.
TEST(JobEditTest, WhatTheStartWouldRefuseIsRefusedAndAMissingProgramWarned) {
  const std::string shared = logFolder() + "/shared";
  std::filesystem::create_directories(shared);
  // Set explicitly because the umask would normally strip the write permission for others when the
  // folder is created.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::optional<std::string> program, log;
    std::string refusal, warning;  // "" for none
  } cases[] = {
      {"a job that starts", std::nullopt, std::nullopt, "", ""},
      {"no log file", std::nullopt, "", "log file: the tool would not start the job: it has no log file", ""},
      {"a log folder that is not there", std::nullopt, logFolder() + "/none/x.log",
       "log file: the tool would not start the job: cannot open the log directory " + logFolder() +
           "/none: No such file or directory",
       ""},
      {"a log folder others may write to", std::nullopt, shared + "/x.log",
       "log file: the tool would not start the job: the log directory " + shared +
           " is writable by others",
       ""},
      {"a program not there yet", logFolder() + "/later", std::nullopt, "",
       "program: its program " + logFolder() +
           "/later cannot be found: No such file or directory; the job cannot start until it is there"},
      {"a program that is not one", logFolder(), std::nullopt,
       "program: the tool would not start the job: its program " + logFolder() + " is not a regular file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Array jobs{job("Daily", "ID-1")};
    JobChanges changes;
    changes.program = c.program;
    changes.logFile = c.log;
    Dictionary added = job("New", "ID-2");
    std::string error;
    // Applying makes only the job's own checks, so rows that the start would refuse still pass
    // here and meet their refusal in addJob.
    ASSERT_TRUE(applyJobChanges(&added, changes, &error) || c.log == std::optional<std::string>(""))
        << error;
    if (c.log && c.log->empty()) added.erase("logFileName");
    std::vector<std::string> warnings;
    EXPECT_EQ(addJob(&jobs, added, &error, &warnings), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(error, c.refusal);
      EXPECT_EQ(jobs.size(), 1u);
    } else {
      EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.warning});
    }
    // The same change to a job that is there is checked the same way.
    Array edited{job("Daily", "ID-1")};
    // addJob may have left a warning in the list, and the count below is to be that of editJob
    // alone.
    warnings.clear();
    EXPECT_EQ(editJob(&edited, 0, changes, &error, &warnings), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(error, c.refusal);
    }
    EXPECT_EQ(warnings.size(), c.warning.empty() ? 0u : 1u);
  }

  // Stored before the rule: no log, a missing program. What the edit leaves
  // is not checked; what it sets is.
  Dictionary old = job("Old", "ID-3");
  old.erase("logFileName");
  old.set("pathToScript", logFolder() + "/gone");
  Array jobs{Value(old)};
  JobChanges disable;
  disable.enabled = false;
  std::string error;
  std::vector<std::string> warnings;
  // The missing log and program are the same before and after, so they are neither refused nor
  // warned of.
  EXPECT_TRUE(editJob(&jobs, 0, disable, &error, &warnings)) << error;
  EXPECT_TRUE(warnings.empty());
  JobChanges log;
  log.logFile = shared + "/old.log";
  // Now the log file differs from the stored one, so its folder is checked and refused.
  EXPECT_FALSE(editJob(&jobs, 0, log, &error));
  EXPECT_NE(error.find("is writable by others"), std::string::npos) << error;

  // A field the job's own check refuses is told once, in that check's words.
  Dictionary relative = job("Relative", "ID-4");
  relative.set("pathToScript", "bin/backup");
  // Against an empty list and with no index every field counts as new, so the start check covers
  // the program too. A single refusal shows that the field is not reported twice.
  std::vector<std::string> refusals = jobRefusalsIn(Array{}, relative, std::nullopt);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals.front(), "program: \"bin/backup\" is not an absolute path");
}

// Weekdays may be cut to three letters, so "Sat" is taken and "we" is too short, but a schedule
// kind has to be written out: "month" is refused.
TEST(JobEditTest, ParsesKindsAndWeekdaysInAnyCase) {
  EXPECT_EQ(scheduleTypeNamed("MONTHLY"), "Monthly");
  EXPECT_FALSE(scheduleTypeNamed("month"));
  EXPECT_EQ(weekdayNamed("0"), 0);
  EXPECT_EQ(weekdayNamed("Sat"), 6);
  EXPECT_EQ(weekdayNamed("wednesday"), 3);
  EXPECT_EQ(weekdayNamed("7"), 7);  // a number is kept for the range check to name
  EXPECT_FALSE(weekdayNamed("we"));
  EXPECT_FALSE(weekdayNamed("funday"));
}

}  // namespace
}  // namespace tolvern::frontend
