#include "frontend/job_edit.h"

#include <gtest/gtest.h>

namespace tolvern::frontend {
namespace {

Dictionary job(const std::string& name, const std::string& id) {
  Dictionary d = newJobDictionary();
  d.set("name", name);
  d.set("id", id);
  d.set("pathToScript", "/bin/true");
  return d;
}

TEST(JobEditTest, FindsByIdFirstThenByAnUnsharedNameThenInAnyLetterCase) {
  Array jobs{job("Daily", "ID-1"),  job("ID-1", "ID-2"),   job("Twin", "ID-3"),
             job("Twin", "ID-4"),   job("Backup", "ID-5"), job("BACKUP", "ID-6"),
             job("backup", "ID-7"), job("Report", "ab-8")};
  std::string error;
  EXPECT_EQ(findJob(jobs, "ID-1", &error), 0u);  // the id wins over a job named so
  EXPECT_EQ(findJob(jobs, "Daily", &error), 0u);
  EXPECT_EQ(findJob(jobs, "ID-4", &error), 3u);
  EXPECT_FALSE(findJob(jobs, "Twin", &error));
  EXPECT_NE(error.find("ID-3, ID-4"), std::string::npos) << error;
  EXPECT_FALSE(findJob(jobs, "twin", &error));
  EXPECT_NE(error.find("\"Twin\" (ID-3), \"Twin\" (ID-4)"), std::string::npos) << error;
  // Another letter case finds the one job it fits...
  EXPECT_EQ(findJob(jobs, "daily", &error), 0u);
  EXPECT_EQ(findJob(jobs, "REPORT", &error), 7u);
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

TEST(JobEditTest, ANewJobIsAnEveryDayJobWithAFreshId) {
  Dictionary d = newJobDictionary();
  EXPECT_EQ(d.find("Schedule Type")->string(), "Interval");
  EXPECT_EQ(d.find("Schedule Info")->array(), Array{Value(1)});
  EXPECT_EQ(d.find("id")->string().size(), 36u);
  EXPECT_NE(newJobDictionary().find("id")->string(), d.find("id")->string());
}

TEST(JobEditTest, ChangesOnlyTheFieldsNamedAndKeepsUnknownKeys) {
  Dictionary d = job("Daily", "ID-1");
  d.set("someday key", "kept");
  JobChanges changes;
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
  EXPECT_EQ(d.find("someday key")->string(), "kept");
  EXPECT_EQ(d.find("name")->string(), "Daily");

  JobChanges removal;
  removal.configValues = {{"lang", std::nullopt}};
  removal.logFile = "";
  removal.scheduleType = "Wake";
  ASSERT_TRUE(applyJobChanges(&d, removal, &error)) << error;
  EXPECT_FALSE(d.contains("JobVarValues"));
  EXPECT_FALSE(d.contains("logFileName"));
  EXPECT_FALSE(d.contains("Schedule Info"));
}

TEST(JobEditTest, RefusalsNameTheFieldAndLeaveTheJobAsItWas) {
  struct Case {
    const char* what;
    JobChanges changes;
    const char* errorHas;
  };
  std::vector<Case> cases;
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
  add("interval 0", [](JobChanges& c) { c.scheduleInfo = std::vector<int64_t>{0}; },
      "1 or more");
  add("unknown kind", [](JobChanges& c) { c.scheduleType = "Hourly"; }, "not one of interval, weekly, monthly, wake");
  add("relative program", [](JobChanges& c) { c.program = "bin/backup"; }, "program: \"bin/backup\" is not an absolute path");
  add("relative log", [](JobChanges& c) { c.logFile = "backup.log"; }, "log file:");
  add("empty name", [](JobChanges& c) { c.name = ""; }, "name:");
  add("idle seconds", [](JobChanges& c) { c.idleTime = -5; }, "idle seconds:");
  add("a control character in the name", [](JobChanges& c) { c.name = "Daily\x1b[2J"; },
      "name: it holds a character that cannot be stored");
  add("a NUL in an argument", [](JobChanges& c) { c.arguments = std::vector<std::string>{std::string("a\0b", 3)}; },
      "arguments: it holds a character");
  add("a noncharacter in the log", [](JobChanges& c) { c.logFile = "/var/log/\uFFFE"; },
      "log file: it holds a character");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary d = job("Daily", "ID-1");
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
  d.set("arguments", Array{Value(1)});
  d.set("Schedule Type", "Monthly");
  d.set("Schedule Info", Array{Value(32)});
  d.set("logFileName", "backup.log");
  d.set("idleTime", -1);
  d.set("JobVarValues", "not a dictionary");
  std::vector<std::string> refusals = jobRefusals(d);
  const char* fields[] = {"name: ",          "program: ",     "arguments: ",
                          "schedule days: ", "log file: ",    "idle seconds: ",
                          "configuration values: "};
  ASSERT_EQ(refusals.size(), std::size(fields));
  for (size_t i = 0; i < refusals.size(); ++i)
    EXPECT_EQ(refusals[i].rfind(fields[i], 0), 0u) << refusals[i];
  std::string error;
  EXPECT_FALSE(validateJob(d, &error));
  EXPECT_EQ(error, refusals.front());

  // In a list: a name another job has comes first, the job's own place
  // is no clash, and a good job has none.
  d.set("name", "Taken");
  refusals = jobRefusalsIn(jobs, d, std::nullopt);
  ASSERT_EQ(refusals.size(), std::size(fields));
  EXPECT_EQ(refusals.front(), "name: another job is already called \"Taken\"");
  EXPECT_EQ(jobRefusalsIn(jobs, d, 1).size(), std::size(fields) - 1);
  EXPECT_TRUE(jobRefusalsIn(jobs, job("New", "ID-4"), std::nullopt).empty());
  EXPECT_TRUE(validateJob(job("New", "ID-4"), &error));
}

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
  EXPECT_FALSE(editJob(&jobs, 0, rename, &error));
  rename.name = "Daily";  // its own name is no clash
  EXPECT_TRUE(editJob(&jobs, 0, rename, &error)) << error;
  ASSERT_TRUE(addJob(&jobs, job("New", "ID-5"), &error)) << error;
  removeJob(&jobs, 1);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].dictionary().find("id")->string(), "ID-5");
}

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
