// Test helper: a front-end of the library that lives through several
// changes, as the settings window does, and so keeps one authorization
// between them.
//
//   frontend_session_probe DIR NAME...
//
// Adds a job named NAME (running /bin/true) for each NAME in turn: loads the
// jobs, adds it, stores. Before the second and each later one it waits
// (at most a minute) for the file DIR/go-<i> (i counting from 0); after
// each it writes DIR/done-<i>: "stored", or "failed: " and why.
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "frontend/frontend.h"
#include "frontend/job_edit.h"

using namespace tolvern;

namespace {

bool waitFor(const std::string& path) {
  for (int i = 0; i < 1200; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::string addJob(frontend::Frontend& frontend, const std::string& name) {
  std::string error;
  if (!frontend.loadJobs(&error)) return "failed: " + error;
  frontend::JobChanges changes;
  changes.name = name;
  changes.program = "/bin/true";
  changes.logFile = "/var/log/" + name + ".log";
  Dictionary job = frontend::newJobDictionary();
  if (!frontend::applyJobChanges(&job, changes, &error) ||
      !frontend::addJob(&*frontend.configuration().jobs, job, &error) ||
      !frontend.storeConfiguration(&error))
    return "failed: " + error;
  return "stored";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string dir = argv[1];
  frontend::Frontend frontend;
  for (int i = 2; i < argc; ++i) {
    const std::string index = std::to_string(i - 2);
    if (i > 2 && !waitFor(dir + "/go-" + index)) return 65;
    // Whole or not at all, for the test that waits for it.
    const std::string done = dir + "/done-" + index;
    std::ofstream(done + ".new") << addJob(frontend, argv[i]);
    if (rename((done + ".new").c_str(), done.c_str()) != 0) return 66;
  }
  return 0;
}
