// tolvernctl: the command-line front-end of Tolvern (frontend/tolvernctl.h).
#include <iostream>

#include "frontend/tolvernctl.h"
#include "platform/log.h"

// Leaves out the program's own name, which runTolvernctl does not expect, and passes its return
// value on as the exit status.
int main(int argc, char** argv) {
  tolvern::setLogProcessName("tolvernctl");
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return tolvern::frontend::runTolvernctl(arguments, std::cout, std::cerr,
                                          tolvern::frontend::standardOutput());
}
