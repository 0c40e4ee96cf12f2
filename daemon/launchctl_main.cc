// launchctl: the launchd stand-in, installed as
// /usr/libexec/tolvern/launchctl (see daemon/launchctl.h).
#include <string>
#include <vector>

#include "daemon/launchctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return tolvern::runLaunchctl(arguments);
}
