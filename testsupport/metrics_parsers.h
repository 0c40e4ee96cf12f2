// The two readers of a metrics textfile that a fleet meets: promtool's
// check (Debian's prometheus package; the set-up unpacks it into
// /var/cache/tolvern-tools when it is not installed) and the parser of
// python3-prometheus-client. A test that needs them fails when one is
// missing: they are part of the set-up.
#pragma once

#include <string>

namespace tolvern::testing {

struct ExpositionCheck {
  bool promtoolPassed = false;
  std::string promtoolOutput;  ///< what promtool said (its problems), or why it did not run
  bool pythonParsed = false;
  /// The samples as the Python parser read them, one a line in order:
  /// "name{label=value,...} value" with the labels sorted by name and the
  /// value with three decimals.
  std::string samples;
  std::string pythonErrors;
};

/// Runs both readers on the textfile at `path`.
ExpositionCheck checkExposition(const std::string& path);

}  // namespace tolvern::testing
