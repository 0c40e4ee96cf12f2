// Test helper: serves a front-end configuration on the system bus under the
// link name argv[1], with the job list read as XML from argv[2] when given.
// Writes "ready" to standard output once it serves, and serves until its
// standard input ends.
#include <stdio.h>
#include <unistd.h>

#include "frontend/pane_configuration.h"
#include "frontend/pane_server.h"
#include "platform/plist_xml.h"
#include "platform/run_loop.h"

using namespace tolvern;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  frontend::Configuration configuration;
  if (argc > 2) {
    Value jobs;
    if (!parseXmlPropertyList(argv[2], &jobs, nullptr) || !jobs.isArray()) return 65;
    configuration.jobs = jobs.array();
  }
  frontend::ConfigurationPane pane(configuration);
  std::string error;
  std::unique_ptr<frontend::PaneServer> server = frontend::PaneServer::start(pane, argv[1], &error);
  if (!server) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  RunLoop& loop = mainRunLoop();
  server->attach(loop);
  RunLoopRegistration input = loop.addFdSource(STDIN_FILENO, [&] {
    char c;
    if (read(STDIN_FILENO, &c, 1) <= 0) loop.stop();
  });
  printf("ready\n");
  fflush(stdout);
  loop.run();
  return 0;
}
