/*
 * Checks the plan parseToolOptions builds and the status earlyExitStatus draws from it, without
 * running a command. The tests go through parse, which makes an argv from plain strings. Tables
 * pair command lines with expected results, and the combined options pin down which fields a later
 * option replaces and which it leaves.
 */
#include "tool/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/captured_log.h"

namespace tolvern {
namespace {

// args is taken by value because getopt needs writable strings that live through the call; the
// plan keeps its text in strings of its own, so it can outlive them.
DispatchPlan parse(std::vector<std::string> args) {
  args.insert(args.begin(), "TolvernTool");
  // The pointers are taken after the program name is inserted, since inserting moves the strings.
  // The closing null is not counted in argc.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  opterr = 0;  // keep getopt's diagnostics out of the test output
  DispatchPlan plan = parseToolOptions(static_cast<int>(args.size()), argv.data());
  opterr = 1;
  return plan;
}

// The plan's argument is not compared here; it has its own test.
struct PlanCase {
  std::vector<std::string> args;
  ToolCommand command;
  PrivilegeLevel level;
  bool authorizationNeeded;
  int commandCount;
};

TEST(ToolOptionsTest, OptionTable) {
  using C = ToolCommand;
  using L = PrivilegeLevel;
  // In "-d 1 -c" the level comes from -c but the authorization is left over from -d. "-cX" is two
  // options in one word, so its count is 2.
  const PlanCase cases[] = {
      {{}, C::RunDaemonIfLaunched, L::AnyUser, false, 0},
      {{"-c"}, C::PrintStatusReport, L::AnyUser, false, 1},
      {{"-d", "1"}, C::SetServiceState, L::RootOnly, true, 0},
      {{"-r"}, C::SendJobsToPane, L::AnyUser, false, 1},
      {{"-w"}, C::SaveConfigFromPane, L::SkipUnlessRoot, true, 1},
      {{"-x"}, C::RunOneJob, L::SkipUnlessRoot, true, 1},
      {{"-k"}, C::StopOneJob, L::SkipUnlessRoot, true, 1},
      {{"-x", "-k"}, C::StopOneJob, L::SkipUnlessRoot, true, 2},
      {{"-X"}, C::RunAllDueJobs, L::RootOnly, false, 1},
      {{"-S"}, C::InstallTool, L::RootOnly, true, 1},
      {{"-R"}, C::RepairTool, L::AnyUser, true, 1},
      {{"-j", "ID"}, C::ExecJobScript, L::AnyUser, false, 1},
      // -d does not count: the status report runs, still needing authorization.
      {{"-d", "1", "-c"}, C::PrintStatusReport, L::AnyUser, true, 1},
      {{"-c", "-d", "0"}, C::SetServiceState, L::RootOnly, true, 1},
      {{"-d1", "-N", "name"}, C::SetServiceState, L::RootOnly, true, 0},
      {{"-cX"}, C::RunAllDueJobs, L::RootOnly, false, 2},
      // An unknown option resets the command and sets level 1; -r keeps it.
      {{"-q"}, C::RunDaemonIfLaunched, L::RootOnly, false, 0},
      {{"-q", "-r"}, C::SendJobsToPane, L::RootOnly, false, 1},
      {{"-w", "-q"}, C::RunDaemonIfLaunched, L::RootOnly, false, 1},
      {{"-j"}, C::RunDaemonIfLaunched, L::RootOnly, false, 0},  // missing argument
      {{"-x", "-j", "ID"}, C::ExecJobScript, L::AnyUser, false, 2},
      // The first word that is not an option ends the options.
      {{"foo", "-X"}, C::RunDaemonIfLaunched, L::AnyUser, false, 0},
      {{"-c", "foo", "-X"}, C::PrintStatusReport, L::AnyUser, false, 1},
      {{"-X", "--", "-c"}, C::RunAllDueJobs, L::RootOnly, false, 1},
  };
  for (const PlanCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    DispatchPlan plan = parse(c.args);
    EXPECT_EQ(plan.command, c.command);
    EXPECT_EQ(plan.level, c.level);
    EXPECT_EQ(plan.authorizationNeeded, c.authorizationNeeded);
    EXPECT_EQ(plan.commandCount, c.commandCount);
  }
}

// std::get throws if the variant holds another type, so those lines check the type as well as the
// value.
TEST(ToolOptionsTest, CommandArgument) {
  EXPECT_EQ(std::get<uint8_t>(parse({"-d", "1"}).argument), 1);
  EXPECT_EQ(std::get<uint8_t>(parse({"-d", "256"}).argument), 0);  // low 8 bits
  EXPECT_EQ(std::get<uint8_t>(parse({"-d", "257", "-c"}).argument), 1);
  EXPECT_EQ(std::get<std::string>(parse({"-jA B"}).argument), "A B");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse({"-d", "1", "-q"}).argument));
  EXPECT_EQ(parse({"-N", "Tolvern12"}).connectionName, "Tolvern12");
  EXPECT_FALSE(parse({}).connectionName);
  EXPECT_TRUE(parse({"-s", "-w"}).usePrivilegedReference);
}

// An empty status lets the plan go on: "-d 1 -c" passes because -d is not counted, while "-k -x"
// counts two commands and gives 1.
TEST(ToolOptionsTest, EarlyExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
  } cases[] = {
      {{"-c", "-X"}, 1},  {{"-s", "-c"}, 1}, {{"-s", "-R"}, 1}, {{"-s"}, 1},
      {{"-s", "-w"}, {}}, {{"-s", "-x"}, {}}, {{"-s", "-k"}, {}}, {{"-s", "-S"}, {}},
      {{"-d", "1", "-c"}, {}}, {{"-k", "-x"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(earlyExitStatus(parse(c.args)), c.status) << c.args[0];
}

// The later -X takes over the command, yet the line is logged, exactly once, because -c logs while
// the options are still being read.
TEST(ToolOptionsTest, CheckingMessageLoggedWhenOptionIsRead) {
  testing::CapturedLog log;
  parse({"-c", "-X"});
  EXPECT_EQ(log.lines, std::vector<std::string>{"Checking job dates only"});
}

}  // namespace
}  // namespace tolvern
