// The job dialog's form: a stored job fills it and comes back unchanged
// through the library, and every refusal lands at the field it is about.
#include "frontend/settings/job_form.h"

#include <gtest/gtest.h>

#include "frontend/job_edit.h"

namespace tolvern::settings {
namespace {

// The fixture holds one of each thing that could get lost on the way through the form: an argument
// with a blank, a value that is a list, an entry key the dialog does not show ("extra") and a job
// key with no field in the form ("JobVarInfo").
Dictionary storedJob() {
  Dictionary job = frontend::newJobDictionary();
  job.set("name", "Backup");
  job.set("Schedule Type", "Monthly");
  job.set("Schedule Info", Array{Value(1), Value(15)});
  job.set("pathToScript", "/usr/bin/perl");
  job.set("arguments", Array{"/x/fix perms.pl", "-r"});
  // A log file in a folder others may write to is refused, so the tests that expect no refusal
  // need /var/log to be closed to others on the machine they run on.
  job.set("logFileName", "/var/log/backup.out");
  job.set("idleTime", Value(600));
  job.set("runOnBattery", true);
  job.set("JobVarValues",
          Dictionary{{"days", Dictionary{{"varString", "30"}, {"description", "Days"},
                                         {"extra", "kept"}}},
                     {"langs", Dictionary{{"varString", Array{"en", "fr"}},
                                          {"description", "Languages"}}}});
  job.set("JobVarInfo", "backup.vars");
  return job;
}

// Applies the form to `job`, as the dialog does to the window's list.
std::vector<FieldError> submit(Dictionary* job, const JobForm& form) {
  // The job goes in as a list of one, and what the list holds afterwards is written back even when
  // the form was refused. Comparing the job after a refusal therefore checks that applyForm left
  // its list alone.
  Array jobs{Value(*job)};
  // Index 0 names a job that exists, so the empty base plays no part.
  std::vector<FieldError> errors = applyForm(&jobs, 0, {}, form);
  *job = jobs[0].dictionary();
  return errors;
}

TEST(JobForm, AStoredJobComesBackUnchanged) {
  Dictionary job = storedJob();
  JobForm form = formFromJob(job);
  EXPECT_EQ(form.monthDays, "1, 15");
  // Only the argument with a blank is quoted. Reading the line back has to give the same two
  // arguments, or the comparison at the end fails.
  EXPECT_EQ(form.arguments, "'/x/fix perms.pl' -r");
  ASSERT_EQ(form.configValues.size(), 2u);
  // The list is shown joined with commas. Its textEdited is still false, so submitting must put
  // back the stored list and not the string "en, fr".
  EXPECT_EQ(form.configValues[1].text, "en, fr");
  Dictionary again = job;
  EXPECT_TRUE(submit(&again, form).empty());
  EXPECT_EQ(again, job);
}

TEST(JobForm, EditsReachTheirKeys) {
  Dictionary job = storedJob();
  JobForm form = formFromJob(job);
  form.scheduleType = "Weekly";
  // The form still holds "1, 15" as its month days. Only the editor of the chosen schedule type
  // counts, so "Schedule Info" must become 1 and 5 with nothing left of the old days.
  form.weekdays = {1, 5};
  form.configValues[0].text = "45";
  // Whoever changes a row's text sets this flag too, since it is what marks the value as edited.
  form.configValues[0].textEdited = true;
  // Dropping a row drops its entry: "langs" must be gone below, while "days" keeps "extra", which
  // only the row's stored entry carries.
  form.configValues.erase(form.configValues.begin() + 1);
  ASSERT_TRUE(submit(&job, form).empty());
  EXPECT_EQ(*job.find("Schedule Type"), Value("Weekly"));
  EXPECT_EQ(*job.find("Schedule Info"), Value(Array{Value(1), Value(5)}));
  EXPECT_EQ(*job.find("JobVarValues"),
            Value(Dictionary{{"days", Dictionary{{"varString", "45"}, {"description", "Days"},
                                                 {"extra", "kept"}}}}));
  EXPECT_EQ(*job.find("JobVarInfo"), Value("backup.vars"));
}

// A job without "wakeToRun" keeps its form through the dialog; ticked,
// the key is stored, and once stored it stays, false when unticked.
TEST(JobForm, WakeToRunIsStoredOnlyOnceTicked) {
  Dictionary job = storedJob();
  JobForm form = formFromJob(job);
  // This asks whether the optional holds a value, not whether that value is false; a stored false
  // would fail here.
  EXPECT_FALSE(form.wakeToRun);
  ASSERT_TRUE(submit(&job, form).empty());
  EXPECT_FALSE(job.contains("wakeToRun"));
  form.wakeToRun = true;
  ASSERT_TRUE(submit(&job, form).empty());
  EXPECT_EQ(*job.find("wakeToRun"), Value(true));
  form = formFromJob(job);
  EXPECT_EQ(form.wakeToRun, std::optional<bool>(true));
  // False is not the same as none: none left the absent key absent above, while false has to be
  // written out.
  form.wakeToRun = false;
  ASSERT_TRUE(submit(&job, form).empty());
  EXPECT_EQ(*job.find("wakeToRun"), Value(false));
}

// Each row spoils one field of a form that is otherwise accepted, so exactly one error may come
// back.
TEST(JobForm, EachRefusalLandsAtItsField) {
  struct Row {
    const char* what;
    std::function<void(JobForm&)> change;
    JobField field;
    // The whole text is compared, which tells cases of the same field apart: " , " holds
    // separators only and counts as no day at all, while "1, x" has to name the part that is no
    // number.
    const char* reason;
  } rows[] = {
      {"no name", [](JobForm& f) { f.name = ""; }, JobField::Name, "The job needs a name."},
      {"relative program", [](JobForm& f) { f.program = "bin/backup"; }, JobField::Program,
       "“bin/backup” is not an absolute path."},
      {"no weekday", [](JobForm& f) { f.scheduleType = "Weekly"; }, JobField::Weekdays,
       "Tick at least one day of the week."},
      {"stored day that is no weekday",
       [](JobForm& f) {
         f.scheduleType = "Weekly";
         // Day 1 is valid and stays ticked; only 9, outside 0 to 6, may be named in the reason.
         f.weekdays = {1, 9};
       },
       JobField::Weekdays, "“day 9” is no day of the week: untick it."},
      {"month day too large", [](JobForm& f) { f.monthDays = "1, 32"; }, JobField::MonthDays,
       "32 is outside 1 to 31."},
      {"month day not a number", [](JobForm& f) { f.monthDays = "1, x"; }, JobField::MonthDays,
       "“x” is not a day of the month (1 to 31)."},
      {"no month day", [](JobForm& f) { f.monthDays = " , "; }, JobField::MonthDays,
       "A monthly schedule needs at least one day (1 to 31)."},
      {"unclosed quote", [](JobForm& f) { f.arguments = "'open"; }, JobField::Arguments,
       "A single quote is not closed."},
      {"no log file", [](JobForm& f) { f.logFile = ""; }, JobField::LogFile,
       "The tool would not start the job: it has no log file."},
      {"a log folder others may write to", [](JobForm& f) { f.logFile = "/tmp/backup.out"; },
       JobField::LogFile, "The tool would not start the job: the log directory /tmp is writable by others."},
      {"relative log file", [](JobForm& f) { f.logFile = "backup.out"; }, JobField::LogFile,
       "“backup.out” is not an absolute path."},
      {"value without key", [](JobForm& f) { f.configValues[0].key = ""; },
       JobField::ConfigValues, "Every configuration value needs a key."},
      {"key used twice", [](JobForm& f) { f.configValues[1].key = "days"; },
       JobField::ConfigValues, "The key “days” is used twice."},
  };
  for (const Row& row : rows) {
    // Adds the row's name to the output of a failure, since the checks below are the same lines
    // for every row.
    SCOPED_TRACE(row.what);
    Dictionary job = storedJob();
    const Dictionary before = job;
    JobForm form = formFromJob(job);
    row.change(form);
    std::vector<FieldError> errors = submit(&job, form);
    // An ASSERT because errors[0] is read next. A wrong count ends the whole test, so the rows
    // after it are not tried.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field, row.field);
    EXPECT_EQ(errors[0].reason, row.reason);
    EXPECT_EQ(job, before);
  }
}

// The limits reach their keys, and leave them: a limit the form shows as
// it was stays as stored, even one it cannot show.
TEST(JobForm, LimitsAreSetClearedAndOtherwiseKeptAsStored) {
  Dictionary job = storedJob();
  JobForm form = formFromJob(job);
  EXPECT_FALSE(form.deadlineDays || form.timeLimitSeconds || form.retryCount ||
               form.retryDelaySeconds);
  form.deadlineDays = 7;
  form.timeLimitSeconds = 3600;
  form.retryCount = 2;
  ASSERT_TRUE(submit(&job, form).empty());
  EXPECT_EQ(*job.find("deadlineDays"), Value(7));
  EXPECT_EQ(*job.find("timeLimit"), Value(3600));
  EXPECT_EQ(*job.find("retryCount"), Value(2));
  EXPECT_FALSE(job.contains("retryDelay")) << "the default stays the default";

  JobForm again = formFromJob(job);
  EXPECT_EQ(again.deadlineDays, 7);
  // Clearing a limit has to remove its key, while a retry delay of 0 is a value of its own and has
  // to be stored, not taken for none.
  again.deadlineDays.reset();
  again.retryDelaySeconds = 0;
  ASSERT_TRUE(submit(&job, again).empty());
  EXPECT_FALSE(job.contains("deadlineDays"));
  EXPECT_EQ(*job.find("retryDelay"), Value(0));

  Dictionary odd = storedJob();
  // Text where a number belongs: the form reads it as no limit, yet sending the form back
  // untouched must not erase it the way clearing a limit does above.
  odd.set("timeLimit", "an hour");
  const Dictionary before = odd;
  JobForm rename = formFromJob(odd);
  EXPECT_FALSE(rename.timeLimitSeconds);
  std::vector<FieldError> errors = submit(&odd, rename);
  ASSERT_EQ(errors.size(), 1u) << "stored as it was, and refused as the library refuses it";
  EXPECT_EQ(errors[0].field, JobField::TimeLimit);
  EXPECT_EQ(errors[0].reason, "It must be a whole number of seconds from 1 to 31622400.");
  // A number set over the odd value replaces it, and the job is accepted again.
  rename.timeLimitSeconds = 60;
  EXPECT_TRUE(submit(&odd, rename).empty());
  EXPECT_EQ(*odd.find("timeLimit"), Value(60));

  JobForm outOfRange = formFromJob(storedJob());
  outOfRange.retryCount = 101;
  Dictionary target = storedJob();
  errors = submit(&target, outOfRange);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, JobField::Retries);
}

// A form wrong in five fields, those the form checks itself and those the
// library checks, is refused at all five at once, in the dialog's order of
// the fields, each with one reason.
TEST(JobForm, EveryFieldWrongIsToldAtOnce) {
  Array jobs{Value(storedJob()), Value(storedJob())};
  // The form edits job 0, whose own name would be no clash, so the clash has to come from the
  // second job.
  jobs[1].dictionary().set("name", "Taken");
  const Array before = jobs;
  JobForm form = formFromJob(storedJob());
  form.name = "Taken";
  form.program = "bin/backup";
  form.monthDays = "15, 32";
  form.arguments = "'open";
  form.logFile = "";
  std::vector<FieldError> errors = applyForm(&jobs, 0, {}, form);
  // The errors are copied into pairs, which compare by themselves, so one check covers their
  // number, order, fields and wording.
  std::vector<std::pair<JobField, std::string>> told;
  for (const FieldError& e : errors) told.emplace_back(e.field, e.reason);
  // The argument line is refused by the form's own parsing, the program and the log file by the
  // library. Its place between those two shows that both sets of errors are merged by field, not
  // put one after the other.
  EXPECT_EQ(told, (std::vector<std::pair<JobField, std::string>>{
                      {JobField::Name, "Another job is already called “Taken”."},
                      {JobField::MonthDays, "32 is outside 1 to 31."},
                      {JobField::Program, "“bin/backup” is not an absolute path."},
                      {JobField::Arguments, "A single quote is not closed."},
                      {JobField::LogFile, "The tool would not start the job: it has no log file."},
                  }));
  EXPECT_EQ(jobs, before);
}

// A new job is added only whole, and never under a name another job has.
TEST(JobForm, AddsANewJobWithANameOfItsOwn) {
  Array jobs{Value(storedJob())};
  JobForm form = formFromJob(storedJob());
  // Without rows the new job must get no "JobVarValues" key at all, which the last check looks
  // for.
  form.configValues.clear();
  std::vector<FieldError> errors = applyForm(&jobs, std::nullopt, frontend::newJobDictionary(), form);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, JobField::Name);
  EXPECT_EQ(errors[0].reason, "Another job is already called “Backup”.");
  EXPECT_EQ(jobs.size(), 1u);

  // The same form again with only the name changed, so nothing but the name can have kept the job
  // out before.
  form.name = "Backup two";
  ASSERT_TRUE(applyForm(&jobs, std::nullopt, frontend::newJobDictionary(), form).empty());
  ASSERT_EQ(jobs.size(), 2u);
  const Dictionary& added = jobs[1].dictionary();
  EXPECT_EQ(*added.find("name"), Value("Backup two"));
  // The form has no field for the id, so the added job must not end up sharing that of the job the
  // form was filled from.
  EXPECT_NE(*added.find("id"), *jobs[0].dictionary().find("id"));
  EXPECT_FALSE(added.contains("JobVarValues"));
}

// A program that is not there yet is no refusal: the job is kept, and the
// warning says at its field that the job cannot start until it is there.
// A job stored before, without a log file, can still be changed otherwise.
TEST(JobForm, AProgramNotThereYetIsKeptWithAWarning) {
  Array jobs{Value(storedJob())};
  JobForm form = formFromJob(storedJob());
  form.program = "/usr/bin/tolvern-no-such-program";
  std::vector<FieldError> warnings;
  ASSERT_TRUE(applyForm(&jobs, 0, {}, form, &warnings).empty());
  EXPECT_EQ(*jobs[0].dictionary().find("pathToScript"), Value("/usr/bin/tolvern-no-such-program"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field, JobField::Program);
  // The middle of this text is the system's own message for a missing file, so the check depends
  // on its wording.
  EXPECT_EQ(warnings[0].reason,
            "Its program /usr/bin/tolvern-no-such-program cannot be found: No such file or directory; "
            "the job cannot start until it is there.");

  Dictionary old = storedJob();
  // Emptying the log file field is refused in the table of refusals above; here the job had none
  // to begin with, and a change of its name has to pass.
  old.erase("logFileName");
  Array oldJobs{Value(old)};
  JobForm rename = formFromJob(old);
  rename.name = "Backup, renamed";
  // Still holds the program's warning; emptied so that the check below sees only what the next
  // call adds. That check also needs the stored program, /usr/bin/perl, to exist on the machine.
  warnings.clear();
  EXPECT_TRUE(applyForm(&oldJobs, 0, {}, rename, &warnings).empty());
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace tolvern::settings
