// Finding running jobs among the children of TolvernTool processes, on a
// /proc fixture.
#include "frontend/settings/running_jobs.h"

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace tolvern::settings {
namespace {

// Writes the stat, status and cmdline files of made-up processes under a temporary root, laid out
// as in Linux's /proc, so the tests do not depend on what the machine runs.
class FixtureProc {
 public:
  FixtureProc() { root_.makeDirs("/proc"); }
  std::string path() const { return root_.at("/proc"); }
  void add(pid_t pid, const std::string& name, pid_t parent, char state,
           const std::vector<std::string>& argv) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = std::to_string(pid) + " (" + name + ") " + state + " " +
                       std::to_string(parent);
    // Fields 5 to 21 are zero, which puts 1000 + pid in field 22, the start time.
    for (int field = 5; field <= 21; ++field) stat += " 0";
    stat += " " + std::to_string(1000 + pid) + " 0\n";
    root_.writeFile(dir + "/stat", stat);
    root_.writeFile(dir + "/status", "Uid:\t0\t0\t0\t0\n");
    std::string cmdline;
    // Each word gets its own closing NUL, the last one too, as in the kernel's cmdline files.
    for (const std::string& word : argv) cmdline += word + '\0';
    root_.writeFile(dir + "/cmdline", cmdline);
  }

 private:
  testing::TempRoot root_;
};

Value job(const char* id, const char* path, Array arguments) {
  return Dictionary{{"id", id}, {"pathToScript", path}, {"arguments", std::move(arguments)}};
}

TEST(RunningJobs, FindsJobsByTheirCommandUnderTheTool) {
  FixtureProc proc;
  proc.add(100, "TolvernTool", 1, 'S', {"/usr/sbin/TolvernTool"});
  proc.add(101, "sh", 100, 'S', {"/bin/sh", "/etc/daily"});                 // Daily, running
  // These words do not hold Weekly's script, so the match rests on "-j" and the id "W".
  proc.add(102, "TolvernTool", 100, 'S', {"/usr/sbin/TolvernTool", "-j", "W"});  // Weekly, starting
  proc.add(200, "TolvernTool", 7, 'S', {"/usr/sbin/TolvernTool", "-x"});
  proc.add(201, "sh", 200, 'T', {"/bin/sh", "/etc/monthly", "--all"});      // Monthly, stopped
  // The job's words are {"/opt/backup", "-q"}; the leading "/bin/sh" is passed over because the
  // comparison starts from the end.
  proc.add(202, "backup", 200, 'S', {"/bin/sh", "/opt/backup", "-q"});      // via "#!"
  proc.add(300, "bash", 1, 'S', {"/bin/sh", "/etc/yearly"});                // not the tool's
  // Hourly's command line matches its job, but its parent 300 is "bash", so it must not be
  // reported.
  proc.add(301, "sh", 300, 'S', {"/bin/sh", "/etc/hourly"});
  Array jobs{job("D", "/bin/sh", Array{"/etc/daily"}), job("W", "/bin/sh", Array{"/etc/weekly"}),
             job("M", "/bin/sh", Array{"/etc/monthly", "--all"}),
             job("B", "/opt/backup", Array{"-q"}), job("Y", "/bin/sh", Array{"/etc/yearly"}),
             job("H", "/bin/sh", Array{"/etc/hourly"}), Value("not a job")};
  // Y and H are missing because their processes are not children of the tool, and the plain string
  // in the list is skipped.
  std::map<std::string, JobActivity> expected = {{"D", JobActivity::Running},
                                                 {"W", JobActivity::Running},
                                                 {"M", JobActivity::Paused},
                                                 {"B", JobActivity::Running}};
  EXPECT_EQ(runningJobs(jobs, proc.path()), expected);
}

TEST(RunningJobs, NothingRunsWithoutAProcessTable) {
  Array jobs{job("D", "/bin/sh", Array{"/etc/daily"})};
  // The list holds a usable job, so the early return for a list without commands is not what gives
  // the empty map.
  EXPECT_TRUE(runningJobs(jobs, "/nonexistent/proc").empty());
}

}  // namespace
}  // namespace tolvern::settings
