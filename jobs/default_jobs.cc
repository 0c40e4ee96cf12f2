#include "jobs/default_jobs.h"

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
  std::vector<const char*> arguments;
  const char* logFileName;
  int release;
  const char* varInfoFile;  // null when the job has none
};

// Debian's periodic maintenance lives in /etc/cron.{daily,weekly,monthly},
// run by run-parts; the daemon takes over from anacron while it is switched
// on, so the Unix jobs run those folders the way anacron would.
const DefaultJob kDefaultJobs[] = {
    {"Daily Unix Maintenance", "Interval", 1, "/bin/run-parts",
     {"--report", "/etc/cron.daily"}, "/var/log/daily.out", 0, nullptr},
    {"Weekly Unix Maintenance", "Weekly", 1, "/bin/run-parts",
     {"--report", "/etc/cron.weekly"}, "/var/log/weekly.out", 0, nullptr},
    {"Monthly Unix Maintenance", "Monthly", 15, "/bin/run-parts",
     {"--report", "/etc/cron.monthly"}, "/var/log/monthly.out", 0, nullptr},
    {"Mac OS X Repair Permissions", "Weekly", 0, "/usr/bin/perl",
     {"/Library/Application Support/Tolvern/macosx/fixperms.pl", "-r"},
     "/var/log/fixperms.out", 130, nullptr},
    {"Mac OS X Remove Localized Files", "Monthly", 10, "/usr/bin/perl",
     {"/Library/Application Support/Tolvern/macosx/localclean.pl"},
     "/var/log/localclean.out", 200, "ComOrvaneTolvernLocalClean.plist"},
};

// The folders, scripts and log files the jobs name are fixed paths of the
// system, so under a test root they resolve inside it (a test never runs the
// machine's own maintenance or writes its logs). The programs stay as named.
std::string rootedIfPath(const char* text) {
  return text[0] == '/' ? systemPath(text) : std::string(text);
}

Value dictionaryFor(const DefaultJob& job) {
  Array arguments;
  for (const char* argument : job.arguments) arguments.emplace_back(rootedIfPath(argument));
  Dictionary dict{
      {"name", job.name},
      {"Schedule Type", job.scheduleType},
      {"Schedule Info", Array{Value(job.scheduleDay)}},
      {"pathToScript", job.pathToScript},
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

Array builtInDefaultJobs() {
  Array jobs;
  for (const DefaultJob& job : kDefaultJobs) jobs.push_back(dictionaryFor(job));
  return jobs;
}

}  // namespace tolvern
