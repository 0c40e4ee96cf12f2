// TolvernTool: the set-user-ID root tool and background daemon.
#include <stdlib.h>

#include "tool/dispatcher.h"
#include "tool/hardening.h"

int main(int argc, char** argv) {
  tolvern::hardenProcess(argc, argv);
  exit(tolvern::dispatchTool(argc, argv));
}
