// periodic: the program of the built-in periodic maintenance jobs, installed
// as /usr/libexec/tolvern/periodic (see jobs/periodic_run.h).
#include <string>
#include <vector>

#include "jobs/periodic_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return tolvern::periodicMain(arguments);
}
