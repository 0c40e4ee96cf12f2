// tolvern-notify: tells the person at this desktop when a maintenance job
// went wrong (notify/notify_agent.h).
#include <stdio.h>
#include <string.h>

#include <string>

#include "notify/notify_agent.h"
#include "platform/log.h"

namespace {

// Goes to standard output for --help, and to standard error after an unknown option.
constexpr char kUsage[] =
    "Usage: tolvern-notify [--settings-program PATH]\n"
    "\n"
    "Shows a desktop notification when a Tolvern maintenance job goes wrong; a\n"
    "click opens Tolvern Settings on the run. Started with the desktop session.\n"
    "tolvernctl settings --notify-on-failure no keeps it quiet.\n";

}  // namespace

// Exits with 0 after help, a finished run or when another agent already serves the session, 1 when
// the agent cannot start, and 2 on a bad option.
int main(int argc, char** argv) {
  tolvern::notify::NotifyAgent::Options options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    // Without a path after it, the option falls through to the unknown option error.
    if (strcmp(argv[i], "--settings-program") == 0 && i + 1 < argc) {
      options.settingsProgram = argv[++i];
      continue;
    }
    fprintf(stderr, "tolvern-notify: unknown option %s\n%s", argv[i], kUsage);
    return 2;
  }
  tolvern::notify::NotifyAgent agent(tolvern::mainRunLoop(), std::move(options));
  std::string error;
  // The two kinds of failure are told apart only by the text of `error`, so the words searched for
  // below must match what start() writes.
  if (!agent.start(&error)) {
    tolvern::logMessage("Not telling of maintenance jobs: %s", error.c_str());
    // Another agent serving this session is no failure.
    return error.find("held by another agent") != std::string::npos ? 0 : 1;
  }
  agent.run();
  return 0;
}
