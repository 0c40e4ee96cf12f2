#include "jobs/scheduled_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/probes.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/plist_xml.h"
#include "platform/scoped_time_zone.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::ScopedTimeZone;
using testing::TempRoot;

// The 4 that opens the third group and the 8, 9, A or B that opens the fourth mark a random UUID.
// Only uppercase digits match.
constexpr const char* kUuidPattern =
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$";

using testing::CapturedLog;

// Reads the fields in the current time zone, so a test that needs a certain zone must set it
// first. A date that cannot be formed is recorded as a failure and replaced by a default date, so
// the empty optional is not dereferenced.
CalendarDate localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  std::optional<CalendarDate> date =
      CalendarDate::fromLocalTime(year, month, day, hour, minute, second);
  EXPECT_TRUE(date.has_value());
  return date.value_or(CalendarDate());
}

/// Sets the access and modification times of the file at `path`.
void setModificationTime(const std::string& path, const CalendarDate& date, long microseconds = 0) {
  timeval times[2];
  // The date counts seconds from the reference instant while utimes expects Unix time, hence the
  // added offset. The cast drops any fraction; a fraction is passed separately in `microseconds`.
  times[0].tv_sec = times[1].tv_sec =
      static_cast<time_t>(date.timeIntervalSinceReferenceDate() + kReferenceInstantUnixSeconds);
  times[0].tv_usec = times[1].tv_usec = microseconds;
  // A fatal assertion leaves just this helper, so the calling test still goes on after a failure
  // here.
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
std::unique_ptr<ComOrvaneScheduledJob> jobFrom(const Dictionary& dictionary) {
  auto job = ComOrvaneScheduledJob::initFromDictionary(dictionary);
  EXPECT_NE(job, nullptr);
  return job;
}

// Zero seconds from the reference instant is how a job records that it has not run;
// isReferenceInstant recognises the same value.
const Date kNever{0};

// ---- Reading and writing the dictionary form ----

TEST(ScheduledJobDictionaryTest, OnlyAPathFillsEveryDefault) {
  auto job = jobFrom({{"pathToScript", "/bin/sh"}});
  EXPECT_EQ(job->pathToScript(), "/bin/sh");
  EXPECT_FALSE(job->arguments().has_value());
  EXPECT_EQ(job->scheduler(), nullptr);
  EXPECT_FALSE(job->jobName().has_value());
  EXPECT_FALSE(job->enabled());
  EXPECT_TRUE(job->waitForIdle());
  EXPECT_EQ(job->idleTime(), 300);
  // This is the stored setting. runOnBattery() can differ from it, as it also depends on the power
  // probes.
  EXPECT_EQ(job->runOnBatteryFlag(), 0);
  EXPECT_TRUE(isReferenceInstant(job->lastRunStartDate()));
  EXPECT_TRUE(isReferenceInstant(job->lastRunEndDate()));
  EXPECT_THAT(job->jobID(), ::testing::MatchesRegex(kUuidPattern));

  // The optional fields that were absent, such as the name, arguments and schedule, must be left
  // out and not written as empty values. The id is random, so it is taken from the job.
  const Dictionary expected{
      {"pathToScript", "/bin/sh"}, {"enabled", false},    {"lastRunStartDate", kNever},
      {"lastRunEndDate", kNever},  {"waitForIdle", true}, {"idleTime", 300},
      {"runOnBattery", false},     {"id", job->jobID()},
  };
  EXPECT_EQ(job->dictionaryRep(), expected);
}

// Pairs a stored dictionary with the one the job must write. The test fills in nothing but a
// missing id, so defaults such as kNever dates have to be spelled out in `written`.
struct RoundTripCase {
  const char* label;
  Dictionary stored;
  Dictionary written;  // without "id" and the dates when the stored form lacks them
};

// The first case stores 1 and 0 as flags and expects true and false, while the number 120 stays a
// number. Its log file lies in a directory that should not exist, so no file date replaces the
// kNever defaults.
std::vector<RoundTripCase> roundTripCases() {
  // Two different instants, 100 seconds apart, so that swapping start and end would show up.
  const Date start{600000000}, end{600000100};
  return {
      {"integer booleans become booleans, other keys are kept as stored",
       {{"name", "Daily"},
        {"Schedule Type", "Interval"},
        {"Schedule Info", Array{Value(1)}},
        {"pathToScript", "/bin/sh"},
        {"arguments", Array{Value("/x/daily")}},
        {"logFileName", "/nonexistent/daily.out"},
        {"enabled", 1},
        {"waitForIdle", 0},
        {"idleTime", 120},
        {"runOnBattery", 1},
        {"JobVarInfo", "Vars.plist"},
        {"JobVarValues", Dictionary{{"k", Dictionary{{"varString", "v"}}}}},
        {"key release", 200},
        {"unknown", "x"}},
       {{"name", "Daily"},
        {"Schedule Type", "Interval"},
        {"Schedule Info", Array{Value(1)}},
        {"pathToScript", "/bin/sh"},
        {"arguments", Array{Value("/x/daily")}},
        {"logFileName", "/nonexistent/daily.out"},
        {"enabled", true},
        {"waitForIdle", false},
        {"idleTime", 120},
        {"runOnBattery", true},
        {"JobVarInfo", "Vars.plist"},
        {"JobVarValues", Dictionary{{"k", Dictionary{{"varString", "v"}}}}},
        {"key release", 200},
        {"unknown", "x"},
        {"lastRunStartDate", kNever},
        {"lastRunEndDate", kNever}}},
      {"stored id and dates are kept",
       {{"Schedule Type", "Weekly"},
        {"Schedule Info", Array{Value(1), Value(4)}},
        {"enabled", true},
        {"lastRunStartDate", start},
        {"lastRunEndDate", end},
        {"waitForIdle", true},
        {"idleTime", 300},
        {"runOnBattery", false},
        {"id", "job-1"}},
       {{"Schedule Type", "Weekly"},
        {"Schedule Info", Array{Value(1), Value(4)}},
        {"enabled", true},
        {"lastRunStartDate", start},
        {"lastRunEndDate", end},
        {"waitForIdle", true},
        {"idleTime", 300},
        {"runOnBattery", false},
        {"id", "job-1"}}},
      {"a Wake job keeps the schedule data it has no use for",
       {{"Schedule Type", "Wake"}, {"Schedule Info", Array{Value(3)}}, {"id", "w"}},
       {{"Schedule Type", "Wake"},
        {"Schedule Info", Array{Value(3)}},
        {"enabled", false},
        {"lastRunStartDate", kNever},
        {"lastRunEndDate", kNever},
        {"waitForIdle", true},
        {"idleTime", 300},
        {"runOnBattery", false},
        {"id", "w"}}},
      {"an unknown schedule type keeps both schedule keys",
       {{"Schedule Type", "interval"}, {"Schedule Info", Array{Value(1)}}, {"id", "u"}},
       {{"Schedule Type", "interval"},
        {"Schedule Info", Array{Value(1)}},
        {"enabled", false},
        {"lastRunStartDate", kNever},
        {"lastRunEndDate", kNever},
        {"waitForIdle", true},
        {"idleTime", 300},
        {"runOnBattery", false},
        {"id", "u"}}},
      {"a Monthly schedule keeps its days; empty strings and arrays are kept",
       {{"Schedule Type", "Monthly"},
        {"Schedule Info", Array{Value(15)}},
        {"pathToScript", ""},
        {"arguments", Array{}},
        {"name", ""},
        {"id", "m"}},
       {{"Schedule Type", "Monthly"},
        {"Schedule Info", Array{Value(15)}},
        {"pathToScript", ""},
        {"arguments", Array{}},
        {"name", ""},
        {"enabled", false},
        {"lastRunStartDate", kNever},
        {"lastRunEndDate", kNever},
        {"waitForIdle", true},
        {"idleTime", 300},
        {"runOnBattery", false},
        {"id", "m"}}},
  };
}

TEST(ScheduledJobDictionaryTest, ReadingAndWritingBackGivesTheDictionaryForm) {
  for (const RoundTripCase& c : roundTripCases()) {
    SCOPED_TRACE(c.label);
    auto job = jobFrom(c.stored);
    Dictionary expected = c.written;
    // A generated id cannot be known beforehand, so it is copied from the job. Cases that store an
    // id list it themselves and are compared against that.
    if (!expected.contains("id")) expected.set("id", job->jobID());
    // The first pass may add defaults and turn numbers into booleans. The second starts from that
    // result and must change nothing, the generated id included.
    const Dictionary written = job->dictionaryRep();
    EXPECT_EQ(written, expected);
    // Written back and read again, the form is stable.
    EXPECT_EQ(jobFrom(written)->dictionaryRep(), written);
  }
}

// The two dictionaries are equal, so ids derived from the content would collide here.
TEST(ScheduledJobDictionaryTest, MissingIdsAreNewForEveryJob) {
  auto a = jobFrom({{"name", "a"}});
  auto b = jobFrom({{"name", "a"}});
  EXPECT_NE(a->jobID(), b->jobID());
}

// Any nonzero number is true, so 2.5 enables the job and 7 becomes the flag value 1. The idle time
// is cut, not rounded: 42.9 gives 42.
TEST(ScheduledJobDictionaryTest, NumbersOfAnyKindServeAsFlags) {
  auto job = jobFrom({{"enabled", 2.5}, {"waitForIdle", false}, {"idleTime", 42.9},
                      {"runOnBattery", 7}});
  EXPECT_TRUE(job->enabled());
  EXPECT_FALSE(job->waitForIdle());
  EXPECT_EQ(job->idleTime(), 42);
  EXPECT_EQ(job->runOnBatteryFlag(), 1);
}

// "wakeToRun" is written back only where it was stored, so every other
// job keeps its form; stored, it is a boolean.
TEST(ScheduledJobDictionaryTest, WakeToRunIsWrittenOnlyWhereStored) {
  EXPECT_FALSE(jobFrom({{"name", "plain"}})->wakeToRun());
  EXPECT_FALSE(jobFrom({{"name", "plain"}})->dictionaryRep().contains("wakeToRun"));
  struct Case {
    Value stored;
    bool asks;
  } cases[] = {{Value(true), true}, {Value(false), false}, {Value(1), true}, {Value(0), false}};
  for (const Case& c : cases) {
    auto job = jobFrom({{"name", "asks"}, {"wakeToRun", c.stored}});
    EXPECT_EQ(job->wakeToRun(), c.asks);
    EXPECT_EQ(*job->dictionaryRep().find("wakeToRun"), Value(c.asks));
  }
}

// 4294967296 is 2 to the power 32, so adding 7 leaves 7 in the low 32 bits. A clamping conversion
// would give 2147483647 instead.
TEST(ScheduledJobDictionaryTest, IdleTimeKeepsTheLow32BitsSigned) {
  EXPECT_EQ(jobFrom({{"idleTime", -5}})->idleTime(), -5);
  EXPECT_EQ(jobFrom({{"idleTime", 4294967296LL + 7}})->idleTime(), 7);
}

// One key and a value of a type that the key does not accept.
struct WrongTypeCase {
  const char* key;
  Value value;
};

// Each wrong-typed value is taken as absent (the field gets its default), is
// reported by exactly one log line naming the key, and is written back
// exactly as stored, so that nothing a later version or a person put there
// is lost by a run that could not read it.
TEST(ScheduledJobDictionaryTest, WrongTypedValuesAreAbsentWithOneLogLineAndWrittenBackAsStored) {
  const std::vector<WrongTypeCase> cases = {
      {"pathToScript", Array{Value("/bin/sh")}},
      {"arguments", Value("/x/daily")},
      {"arguments", Array{Value("keep-me"), Value(5), Value("and-me")}},
      {"Schedule Type", Value(1)},
      {"Schedule Info", Value(1)},
      {"name", Array{Value("Daily")}},
      {"enabled", Value("yes")},
      {"lastRunStartDate", Value("2020-01-01")},
      {"lastRunEndDate", Value(600000000)},
      {"logFileName", Dictionary{}},
      {"waitForIdle", Value("no")},
      {"idleTime", Value("600")},
      {"runOnBattery", Array{}},
      {"JobVarInfo", Value(true)},
      {"JobVarValues", Array{}},
      {"id", Value(12)},
      {"wakeToRun", Value("yes")},
  };
  for (const WrongTypeCase& c : cases) {
    SCOPED_TRACE(c.key);
    Dictionary stored{{"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(2)}}};
    stored.set(c.key, c.value);
    CapturedLog log;
    auto job = jobFrom(stored);
    ASSERT_THAT(log.lines, SizeIs(1));
    EXPECT_THAT(log.lines[0], HasSubstr(std::string("\"") + c.key + "\""));

    Dictionary written = job->dictionaryRep();
    ASSERT_TRUE(written.contains(c.key));
    EXPECT_EQ(*written.find(c.key), c.value);
    EXPECT_EQ(jobFrom(written)->dictionaryRep().find(c.key) != nullptr, true);
    const std::string key = c.key;
    if (key == "Schedule Type") {
      EXPECT_EQ(job->scheduler(), nullptr);
    }
    if (key == "enabled") {
      EXPECT_FALSE(job->enabled());
    }
    if (key == "waitForIdle") {
      EXPECT_TRUE(job->waitForIdle());
    }
    if (key == "idleTime") {
      EXPECT_EQ(job->idleTime(), 300);
    }
    if (key == "lastRunStartDate") {
      EXPECT_TRUE(isReferenceInstant(job->lastRunStartDate()));
    }
    if (key == "id") {
      EXPECT_THAT(job->jobID(), ::testing::MatchesRegex(kUuidPattern));
    }
    if (key == "wakeToRun") {
      EXPECT_FALSE(job->wakeToRun());
    }
    if (key == "arguments" && c.value.isArray()) {
      EXPECT_EQ(job->arguments(), (std::vector<std::string>{"keep-me", "and-me"}))
          << "the job runs with the strings";
    }
  }
}

// Setting a field replaces what was kept for its key.
TEST(ScheduledJobDictionaryTest, SettersReplaceWhatWasKeptForTheirKey) {
  // Each stored value is one the job keeps without being able to use it. "Hourly" has the right
  // type but names no known schedule, so it is kept as well. If the kept values won over the
  // setters, the stored forms would reappear below.
  auto job = jobFrom({{"enabled", "yes"},
                      {"lastRunStartDate", "never"},
                      {"lastRunEndDate", 5},
                      {"Schedule Type", "Hourly"},
                      {"Schedule Info", Array{Value(1)}}});
  job->setEnabled(true);
  job->setLastRunStartDate(CalendarDate(Date{1000}));
  job->setLastRunEndDate(CalendarDate(Date{2000}));
  // The schedule copies the array when it is built, so a local one is enough. Its single element 1
  // means every day.
  Array everyDay{Value(1)};
  job->setScheduler(std::make_unique<ComOrvaneSchedulerInterval>(&everyDay));
  Dictionary written = job->dictionaryRep();
  EXPECT_EQ(*written.find("enabled"), Value(true));
  EXPECT_EQ(*written.find("lastRunStartDate"), Value(Date{1000}));
  EXPECT_EQ(*written.find("lastRunEndDate"), Value(Date{2000}));
  EXPECT_EQ(*written.find("Schedule Type"), Value("Interval"));
}

TEST(ScheduledJobDictionaryTest, SomethingOtherThanADictionaryIsNoJob) {
  CapturedLog log;
  // The result is a null pointer, not a job full of defaults, and the refusal is logged once.
  EXPECT_EQ(ComOrvaneScheduledJob::initFromDictionary(Value("job")), nullptr);
  EXPECT_THAT(log.lines, SizeIs(1));
}

TEST(ScheduledJobDictionaryTest, DefaultNewJob) {
  auto job = ComOrvaneScheduledJob::defaultNewJob();
  // Unlike a job read from a sparse dictionary, a new job has its text fields present but empty,
  // so the path, the log file name and one empty argument are all written.
  const Dictionary expected{
      {"pathToScript", ""},         {"arguments", Array{Value("")}},
      {"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(1)}},
      {"name", "New Job"},           {"enabled", true},
      {"lastRunStartDate", kNever},  {"lastRunEndDate", kNever},
      {"logFileName", ""},           {"waitForIdle", true},
      {"idleTime", 300},             {"runOnBattery", false},
      {"id", job->jobID()},
  };
  EXPECT_EQ(job->dictionaryRep(), expected);
  EXPECT_THAT(job->jobID(), ::testing::MatchesRegex(kUuidPattern));
  EXPECT_NE(job->jobID(), ComOrvaneScheduledJob::defaultNewJob()->jobID());
}

// ---- Log file date and the merged last-run date ----

class ScheduledJobLogFileTest : public ::testing::Test {
 protected:
  // The zone is fixed because the tests rely on the clock change of 31 March 2024 and on the
  // summer offset +0200.
  ScheduledJobLogFileTest() : zone_("Europe/Berlin") {}

  // Full path of the file that writeLog creates inside the temporary tree.
  std::string logPath() const { return root_.at("/var/log/job.out"); }
  void writeLog() const { root_.writeFile("/var/log/job.out", "output\n"); }

  // Passes the dates straight to initWithPath, so the tests control the recorded run without going
  // through a dictionary. A default CalendarDate stands for no recorded run.
  std::unique_ptr<ComOrvaneScheduledJob> jobWithDates(const CalendarDate& start,
                                                      const CalendarDate& end) const {
    ComOrvaneScheduledJob::InitArguments a;
    a.path = "/bin/true";
    a.logFileName = logPath();
    a.lastRunStartDate = start;
    a.lastRunEndDate = end;
    return ComOrvaneScheduledJob::initWithPath(std::move(a));
  }

  ScopedTimeZone zone_;
  TempRoot root_;
};

TEST_F(ScheduledJobLogFileTest, MissingDatesComeFromTheLogFile) {
  writeLog();
  const CalendarDate modified = localTime(2024, 3, 30, 3, 15);
  // An explicit past time keeps the expected date distinct from the moment the file was created.
  setModificationTime(logPath(), modified);
  auto job = jobFrom({{"logFileName", logPath()}});
  EXPECT_EQ(job->lastRunStartDate(), modified);
  EXPECT_EQ(job->lastRunEndDate(), modified);
}

TEST_F(ScheduledJobLogFileTest, LogFileDateCases) {
  writeLog();
  const CalendarDate modified = localTime(2024, 3, 30, 3, 15);
  // With 0.75 seconds added, rounding to the nearest second would give the next one; the expected
  // value shows that the fraction is dropped.
  setModificationTime(logPath(), modified, 750000);
  // The link itself is created now, so its own time differs from that of its target. Only
  // following it gives the expected date.
  ASSERT_EQ(symlink(logPath().c_str(), root_.at("/var/log/link.out").c_str()), 0);

  struct Case {
    const char* label;
    std::optional<std::string> logFileName;
    double expected;
  };
  const double whole = modified.timeIntervalSinceReferenceDate();
  const std::vector<Case> cases = {
      {"the file's modification time in whole seconds", logPath(), whole},
      {"a link at the end of the path is followed", root_.at("/var/log/link.out"), whole},
      {"no such file", root_.at("/var/log/missing.out"), 0},
      {"empty name", std::string(), 0},
      {"no name", std::nullopt, 0},
      {"a leading tilde is not expanded", std::string("~/job.out"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ComOrvaneScheduledJob::InitArguments a;
    a.logFileName = c.logFileName;
    auto job = ComOrvaneScheduledJob::initWithPath(std::move(a));
    // Both sides are whole seconds, which a double holds exactly, so plain equality is enough. An
    // expected 0 is the reference instant, meaning no date.
    EXPECT_EQ(job->logFileDate().timeIntervalSinceReferenceDate(), c.expected);
  }
}

TEST_F(ScheduledJobLogFileTest, LogWrittenAfterTheRecordedEndCountsAsARun) {
  writeLog();
  // Clocks in Berlin went from 02:00 to 03:00 that night, so 03:15 is only 4 hours 15 minutes
  // after the recorded end at 22:00. It is still later, and on a new day.
  const CalendarDate today0315 = localTime(2024, 3, 31, 3, 15);  // just after the DST change
  setModificationTime(logPath(), today0315);
  auto job = jobWithDates(localTime(2024, 3, 30, 21, 0), localTime(2024, 3, 30, 22, 0));
  // The merged date is the log's, and the start and end read afterwards must have moved to it too.
  EXPECT_EQ(job->lastRunDateMerged(), today0315);
  EXPECT_EQ(job->lastRunStartDate(), today0315);
  EXPECT_EQ(job->lastRunEndDate(), today0315);
}

TEST_F(ScheduledJobLogFileTest, LogNotNewerThanTheRecordedEndChangesNothing) {
  writeLog();
  const CalendarDate start = localTime(2024, 3, 30, 21, 0);
  const CalendarDate end = localTime(2024, 3, 30, 22, 0);
  // One time lies inside the recorded run and the other equals its end exactly, so a log must be
  // strictly newer to count as a run.
  for (const CalendarDate& modified : {localTime(2024, 3, 30, 21, 30), end}) {
    setModificationTime(logPath(), modified);
    // A new job for each time, so that a merge in the first round cannot affect the second.
    auto job = jobWithDates(start, end);
    EXPECT_EQ(job->lastRunDateMerged(), start);
    EXPECT_EQ(job->lastRunStartDate(), start);
    EXPECT_EQ(job->lastRunEndDate(), end);
  }
}

// The stored end of a run is the log file's date, and stored dates keep only
// whole seconds: a log written a fraction of a second after that second must
// not look like a later run once the job has been saved and read back.
TEST_F(ScheduledJobLogFileTest, SubSecondLogTimesDoNotLookLikeANewRun) {
  writeLog();
  const CalendarDate modified = localTime(2024, 3, 30, 22, 0);
  // The log is written at 22:00:00.9, while a stored date can only say 22:00:00. Comparing the two
  // unrounded would make the log look 0.9 seconds newer.
  setModificationTime(logPath(), modified, 900000);
  auto job = jobWithDates(localTime(2024, 3, 30, 21, 0), CalendarDate());
  job->setLastRunEndDate(job->logFileDate());
  // Going through real XML text matters here, because that is where dates are reduced to whole
  // seconds.
  Value stored;
  ASSERT_TRUE(parseXmlPropertyList(writeXmlPropertyList(Value(job->dictionaryRep())), &stored,
                                   nullptr));
  auto reread = ComOrvaneScheduledJob::initFromDictionary(stored);
  // Read before the merge, which moves the start when it finds a newer log. Read afterwards, the
  // comparison would hold in either case.
  const CalendarDate start = reread->lastRunStartDate();
  EXPECT_EQ(reread->lastRunDateMerged(), start);
}

TEST_F(ScheduledJobLogFileTest, LastRunDateInfo) {
  auto never = jobFrom({{"logFileName", root_.at("/var/log/missing.out")}});
  EXPECT_EQ(never->lastRunDateInfo(), "-");

  writeLog();
  setModificationTime(logPath(), localTime(2024, 7, 1, 16, 32, 44));
  // No run is recorded, so the text shows the log file's time, with the zone's summer offset.
  auto ran = jobWithDates(CalendarDate(), CalendarDate());
  EXPECT_EQ(ran->lastRunDateInfo(), "2024-07-01 16:32:44 +0200");
}

TEST(ScheduledJobTest, SettersStoreTheDateOrNow) {
  // The clock stands still, so a setter called without a date must store exactly this value.
  ScopedFakeClock clock(700000000);
  auto job = jobFrom({});
  job->setLastRunStartDate(CalendarDate(5));
  job->setLastRunEndDate(std::nullopt);
  EXPECT_EQ(job->lastRunStartDate().timeIntervalSinceReferenceDate(), 5);
  EXPECT_EQ(job->lastRunEndDate().timeIntervalSinceReferenceDate(), 700000000);
}

// ---- Views ----

TEST(ScheduledJobTest, ScriptCommand) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> arguments;
    const char* expected;
  };
  // The parts are joined by single spaces without quoting, so an argument containing a space
  // cannot be told from two arguments. An empty list leaves a trailing space, while an absent path
  // or list shows as "(null)".
  const std::vector<Case> cases = {
      {"/usr/bin/perl", std::vector<std::string>{"/x/fix perms.pl", "-r"},
       "/usr/bin/perl /x/fix perms.pl -r"},
      {"/bin/sh", std::vector<std::string>{}, "/bin/sh "},
      {"/bin/sh", std::nullopt, "/bin/sh (null)"},
      {std::nullopt, std::vector<std::string>{"a"}, "(null) a"},
  };
  for (const Case& c : cases) {
    ComOrvaneScheduledJob::InitArguments a;
    a.path = c.path;
    a.arguments = c.arguments;
    EXPECT_EQ(ComOrvaneScheduledJob::initWithPath(std::move(a))->scriptCommand(), c.expected);
  }
}

TEST(ScheduledJobTest, RunOnBatteryIsMinusOneWithoutBatteryInformation) {
  FakeProbes probes;
  // Installs a pointer to a local object as global state, so it has to be taken out again before
  // the test ends.
  setSystemProbesForTesting(&probes);
  auto onBattery = jobFrom({{"runOnBattery", true}});
  auto notOnBattery = jobFrom({{"runOnBattery", false}});

  probes.setPowerSourceState(kPowerSourceUnknown);
  EXPECT_EQ(onBattery->runOnBattery(), -1);
  EXPECT_EQ(notOnBattery->runOnBattery(), -1);
  // The -1 is only an answer to the caller; the stored setting is still written as true.
  EXPECT_EQ(*onBattery->dictionaryRep().find("runOnBattery"), Value(true));

  // With a known power source the answer is the setting itself, the same on mains and on battery.
  for (int32_t state : {kPowerSourceMains, kPowerSourceBattery}) {
    probes.setPowerSourceState(state);
    EXPECT_EQ(onBattery->runOnBattery(), 1);
    EXPECT_EQ(notOnBattery->runOnBattery(), 0);
  }
  // The checks above are non-fatal, so a failed one does not skip this reset.
  setSystemProbesForTesting(nullptr);
}

TEST(ScheduledJobTest, SetSchedulerAndEnabledReplaceTheFields) {
  auto job = jobFrom({{"Schedule Type", "Weekly"}, {"Schedule Info", Array{Value(1)}}});
  job->setEnabled(true);
  // Removing the schedule must drop both of its keys, although the job was read with valid ones.
  job->setScheduler(nullptr);
  const Dictionary written = job->dictionaryRep();
  EXPECT_EQ(*written.find("enabled"), Value(true));
  EXPECT_FALSE(written.contains("Schedule Type"));
  EXPECT_FALSE(written.contains("Schedule Info"));
}

TEST(ScheduledJobTest, DescriptionShowsTheDictionaryForm) {
  // Only two substrings are checked, which leaves the layout of the description free to change.
  auto job = jobFrom({{"name", "Daily Unix Maintenance"}, {"id", "ABC"}});
  EXPECT_THAT(job->description(), HasSubstr("Daily Unix Maintenance"));
  EXPECT_THAT(job->description(), HasSubstr("ABC"));
}

}  // namespace
}  // namespace tolvern
