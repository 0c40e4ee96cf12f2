// How many edits and run dates survive concurrent writers of one store: the
// front-end library's -r/-w loops, tolvernctl edit loops and -x loops, as
// root in a temporary root (frontend/edit_load.h). Prints, for each kind of
// writer, how many of its writes another writer put back.
//
//   edits_bench [seconds] [jobs] [front-ends] [tolvernctl loops] [-x loops] [daemon]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "frontend/edit_load.h"

using tolvern::frontend::testing::EditLoad;
using tolvern::frontend::testing::EditLoadOptions;
using tolvern::frontend::testing::EditLoadResult;

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    fprintf(stderr, "edits_bench: run it as root (it runs the tool in a temporary root)\n");
    return 1;
  }
  EditLoadOptions options;
  options.seconds = 30;
  if (argc > 1) options.seconds = atof(argv[1]);
  if (argc > 2) options.jobs = atoi(argv[2]);
  if (argc > 3) options.frontEnds = atoi(argv[3]);
  if (argc > 4) options.ctlLoops = atoi(argv[4]);
  if (argc > 5) options.runLoops = atoi(argv[5]);
  options.daemon = argc > 6 && std::string(argv[6]) == "daemon";
  EditLoad load;
  if (!load.ready()) {
    fprintf(stderr, "edits_bench: no private bus (dbus-daemon)\n");
    return 1;
  }
  printf("%.0f s, %d jobs: %d front-ends (-r/-w), %d tolvernctl edit loops, %d -x loops%s\n",
         options.seconds, options.jobs, options.frontEnds, options.ctlLoops, options.runLoops,
         options.daemon ? ", the daemon" : "");
  EditLoadResult r = load.run(options);
  printf("front-end edits put back:  %d of %d\n", r.frontEnds.lost, r.frontEnds.writes);
  printf("tolvernctl edits put back: %d of %d\n", r.ctl.lost, r.ctl.writes);
  printf("run dates put back:        %d of %d\n", r.runs.lost, r.runs.writes);
  if (options.daemon)
    printf("daemon's run dates put back: %d of %d\n", r.daemon.lost, r.daemon.writes);
  printf("failed commands:           %d\n", r.failures);
  for (const std::string& why : r.failureTexts) printf("  %s\n", why.c_str());
  return 0;
}
