/*
 * Reports which configured jobs have a live process by comparing their command lines with the
 * process table. Job dictionaries are first reduced to an id and a list of words. One pass over
 * the table then collects the tool's pids, and a second reads the command lines of their direct
 * children. A job without a matching child is absent from the result, and so is everything when
 * the table cannot be read.
 */
#include "frontend/settings/running_jobs.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include "platform/fd_io.h"
#include "platform/process_table.h"
#include "platform/unique_fd.h"

namespace tolvern::settings {
namespace {

constexpr char kToolCommandName[] = "TolvernTool";

struct JobCommand {
  std::string id;
  std::vector<std::string> argv;  // the program, then its arguments
};

// An entry without a string id or a non-empty string path is skipped whole, while an argument that
// is not a string is dropped by itself.
std::vector<JobCommand> commandsOf(const Array& jobs) {
  std::vector<JobCommand> commands;
  for (const Value& job : jobs) {
    if (!job.isDictionary()) continue;
    const Dictionary& d = job.dictionary();
    const Value* id = d.find("id");
    const Value* path = d.find("pathToScript");
    if (!id || !id->isString() || !path || !path->isString() || path->string().empty()) continue;
    JobCommand command{id->string(), {path->string()}};
    if (const Value* arguments = d.find("arguments"); arguments && arguments->isArray())
      for (const Value& a : arguments->array())
        if (a.isString()) command.argv.push_back(a.string());
    commands.push_back(std::move(command));
  }
  return commands;
}

// Comparing from the back ignores an interpreter in front: {"/bin/sh", "/opt/backup", "-q"} ends
// with {"/opt/backup", "-q"}. The size test keeps std::equal from reading past the start of
// `words`.
bool endsWith(const std::vector<std::string>& words, const std::vector<std::string>& tail) {
  return words.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), words.rbegin());
}

std::vector<std::string> commandLineOf(const std::string& procRoot, pid_t pid) {
  std::string path = procRoot + "/" + std::to_string(pid) + "/cmdline";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::optional<std::string> text = readToEnd(fd.get());
  return text ? splitCommandLine(*text) : std::vector<std::string>{};
}

}  // namespace

// A closing NUL adds no empty word, so "a\0b\0" gives two words, but an empty argument between two
// NULs is kept.
std::vector<std::string> splitCommandLine(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::map<std::string, JobActivity> runningJobs(const Array& jobs, const std::string& procRoot) {
  std::map<std::string, JobActivity> activity;
  std::vector<JobCommand> commands = commandsOf(jobs);
  if (commands.empty()) return activity;
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot);
  if (!table) return activity;
  // Collected in a pass of its own, because a child may be listed before its parent.
  std::set<pid_t> tools;
  for (const ProcessRecord& p : *table)
    if (p.commandName == kToolCommandName) tools.insert(p.pid);
  for (const ProcessRecord& p : *table) {
    if (!tools.count(p.parentPid)) continue;
    std::vector<std::string> words = commandLineOf(procRoot, p.pid);
    // The process may have ended since the table was read.
    if (words.empty()) continue;
    for (const JobCommand& command : commands) {
      bool starting = p.commandName == kToolCommandName && words.size() == 3 &&
                      words[1] == "-j" && words[2] == command.id;
      if (!starting && !endsWith(words, command.argv)) continue;
      JobActivity seen = p.state == 'T' || p.state == 't' ? JobActivity::Paused : JobActivity::Running;
      // A job whose process runs while another of the same command is
      // stopped is still running.
      auto [it, added] = activity.emplace(command.id, seen);
      if (!added && seen == JobActivity::Running) it->second = seen;
    }
  }
  return activity;
}

}  // namespace tolvern::settings
