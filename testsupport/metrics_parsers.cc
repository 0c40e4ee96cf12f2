/*
 * Runs promtool and a short Python script as child processes on the same textfile and gathers both
 * verdicts in one result. Each reader passes by its exit status, and the Python one runs whatever
 * promtool said.
 */
#include "testsupport/metrics_parsers.h"

#include <unistd.h>

#include "testsupport/run_process.h"

namespace tolvern::testing {
namespace {

// An installed promtool wins over the unpacked copy; empty when neither can be executed.
std::string promtoolPath() {
  for (const char* candidate : {"/usr/bin/promtool", "/var/cache/tolvern-tools/promtool"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

// Families are printed as they are parsed, so samples may hold the earlier ones even when a later
// line fails. Labels b="2",a="1" with value 3 print as {a=1,b=2} 3.000.
constexpr const char kPythonReader[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join("%s=%s" % (k, s.labels[k]) for k in sorted(s.labels))
        print("%s{%s} %.3f" % (s.name, labels, s.value))
)";

}  // namespace

ExpositionCheck checkExposition(const std::string& path) {
  ExpositionCheck check;
  std::string promtool = promtoolPath();
  if (promtool.empty()) {
    check.promtoolOutput = "promtool is not here: run scripts/setup.sh";
  } else {
    // promtool reads the metrics on its standard input.
    RunResult r = runProcess({.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"",
                                       promtool, path}});
    check.promtoolPassed = r.exitStatus() == 0;
    check.promtoolOutput = r.out + r.err;
  }
  RunResult py = runProcess({.argv = {"/usr/bin/python3", "-c", kPythonReader, path}});
  check.pythonParsed = py.exitStatus() == 0;
  check.samples = py.out;
  check.pythonErrors = py.err;
  return check;
}

}  // namespace tolvern::testing
