// Test program: posts one "ORVN Tolvern uninstall progress" notification on
// the system bus, as whichever user runs it, then stays connected until its
// standard input ends, so the receiver can still ask the bus who sent it.
//
//   uninstall_progress_poster PERCENT MESSAGE
//
// Writes "posted" to standard output once the bus has the notification.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/distributed_notification_center.h"
#include "platform/fd_io.h"
#include "platform/run_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PERCENT MESSAGE\n", argv[0]);
    return 64;
  }
  tolvern::RunLoop loop;
  tolvern::DistributedNotificationCenter center(loop);
  tolvern::Dictionary info{{"Percent", tolvern::Value(strtod(argv[1], nullptr))},
                           {"Message", tolvern::Value(argv[2])}};
  if (!center.postNotificationName("ORVN Tolvern uninstall progress", &info)) {
    fprintf(stderr, "%s\n", center.lastError().c_str());
    return 1;
  }
  tolvern::writeAll(STDOUT_FILENO, "posted\n");
  tolvern::readToEnd(STDIN_FILENO);
  return 0;
}
