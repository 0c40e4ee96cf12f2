#include "jobs/default_jobs.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace tolvern {
namespace {

struct DefaultJob {
  const char* name;
  const char* scheduleType;
  int scheduleDay;
  const char* pathToScript;
  bool programIsOurs;  // installed with the product, so rooted as its other files
  std::vector<const char*> arguments;
  const char* logFileName;
  int release;
  const char* varInfoFile;  // null when the job has none
};

constexpr const char* kPeriodicProgram = "/usr/libexec/tolvern/periodic";
constexpr const char* kAnacronSpool = "/var/spool/anacron";

// Debian's periodic maintenance lives in /etc/cron.{daily,weekly,monthly},
// run by run-parts; the daemon takes over from anacron while it is switched
// on, and the Unix jobs run those folders through the periodic program
// (jobs/periodic_run.h), which keeps in step with an anacron that runs
// them too: never both at once, never twice in a period.
const DefaultJob kDefaultJobs[] = {
    {"Daily Unix Maintenance", "Interval", 1, kPeriodicProgram, true,
     {"daily", "/etc/cron.daily", kAnacronSpool}, "/var/log/daily.out", 0, nullptr},
    {"Weekly Unix Maintenance", "Weekly", 1, kPeriodicProgram, true,
     {"weekly", "/etc/cron.weekly", kAnacronSpool}, "/var/log/weekly.out", 0, nullptr},
    {"Monthly Unix Maintenance", "Monthly", 15, kPeriodicProgram, true,
     {"monthly", "/etc/cron.monthly", kAnacronSpool}, "/var/log/monthly.out", 0, nullptr},
    {"Mac OS X Repair Permissions", "Weekly", 0, "/usr/bin/perl", false,
     {"/Library/Application Support/Tolvern/macosx/fixperms.pl", "-r"},
     "/var/log/fixperms.out", 130, nullptr},
    {"Mac OS X Remove Localized Files", "Monthly", 10, "/usr/bin/perl", false,
     {"/Library/Application Support/Tolvern/macosx/localclean.pl"},
     "/var/log/localclean.out", 200, "ComOrvaneTolvernLocalClean.plist"},
};

// What the Unix jobs ran before: run-parts straight on the folder, which an
// anacron waiting to run the same folder did not see.
struct RetiredForm {
  const char* folder;
  const char* period;
};
const RetiredForm kRetiredRunPartsForms[] = {
    {"/etc/cron.daily", "daily"},
    {"/etc/cron.weekly", "weekly"},
    {"/etc/cron.monthly", "monthly"},
};
constexpr const char* kRetiredProgram = "/bin/run-parts";

// The folders, scripts and log files the jobs name are fixed paths of the
// system, so under a test root they resolve inside it (a test never runs the
// machine's own maintenance or writes its logs). The system's programs stay
// as named; the product's own resolve as its other files do.
std::string rootedIfPath(const char* text) {
  return text[0] == '/' ? systemPath(text) : std::string(text);
}

Array periodicArguments(const char* period, const char* folder) {
  return Array{Value(period), Value(systemPath(folder)), Value(systemPath(kAnacronSpool))};
}

Value dictionaryFor(const DefaultJob& job) {
  Array arguments;
  for (const char* argument : job.arguments) arguments.emplace_back(rootedIfPath(argument));
  Dictionary dict{
      {"name", job.name},
      {"Schedule Type", job.scheduleType},
      {"Schedule Info", Array{Value(job.scheduleDay)}},
      {"pathToScript", job.programIsOurs ? systemPath(job.pathToScript) : job.pathToScript},
      {"arguments", std::move(arguments)},
      {"logFileName", rootedIfPath(job.logFileName)},
      {"enabled", 1},
      {"waitForIdle", 1},
      {"idleTime", 300},
      {"runOnBattery", 0},
      {kDefaultJobReleaseKey, job.release},
  };
  if (job.varInfoFile) dict.set("JobVarInfo", job.varInfoFile);
  return dict;
}

}  // namespace

std::optional<Dictionary> upgradedBuiltInJob(const Dictionary& job) {
  const Value* program = job.find("pathToScript");
  const Value* arguments = job.find("arguments");
  if (!program || !program->isString() || program->string() != kRetiredProgram || !arguments)
    return std::nullopt;
  for (const RetiredForm& form : kRetiredRunPartsForms) {
    if (*arguments != Value(Array{Value("--report"), Value(systemPath(form.folder))})) continue;
    Dictionary upgraded = job;
    upgraded.set("pathToScript", systemPath(kPeriodicProgram));
    upgraded.set("arguments", periodicArguments(form.period, form.folder));
    return upgraded;
  }
  return std::nullopt;
}

Array builtInDefaultJobs() {
  Array jobs;
  for (const DefaultJob& job : kDefaultJobs) jobs.push_back(dictionaryFor(job));
  return jobs;
}

}  // namespace tolvern
