// Where a command-line front-end's standard output goes, and what that
// allows: on a terminal, text fitted to its width, colours (unless NO_COLOR
// is set or the terminal is "dumb") and long output through a pager; into a
// pipe or a file, the whole text as it is.
//
// The pager is chosen as systemctl chooses it: $PAGER (its words; "" or
// "cat" for none), else pager, less, more, the first that starts; less gets
// LESS=FRSXMK (quit when the text fits one screen, colours passed on, long
// lines cut, no screen clearing, ^C quits) and, in a UTF-8 locale,
// LESSCHARSET=utf-8, unless they are set already.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvern::frontend {

struct OutputTarget {
  bool terminal = false;
  /// $COLUMNS when it is a number, else the terminal's width; none where
  /// nothing is to be fitted (a pipe, a file).
  std::optional<size_t> width;
  bool colour = false;
  /// The locale shows UTF-8 (an ellipsis may be "…").
  bool utf8 = false;
  /// The pagers to try in turn, each as its words; none for no pager.
  std::vector<std::vector<std::string>> pagers;
};

/// Looks up an environment variable (getenv's contract: null when unset).
using EnvironmentLookup = std::function<const char*(const char*)>;

/// What is allowed for an output that is (or is not) a terminal of
/// `terminalWidth` columns (none when unknown), in a locale that is UTF-8
/// or not, with the environment `env`.
OutputTarget describeOutput(bool terminal, std::optional<size_t> terminalWidth, bool utf8,
                            const EnvironmentLookup& env);

/// describeOutput for this process's standard output and environment.
OutputTarget standardOutput();

/// Shows `text` through the first of `target.pagers` that starts (on its
/// standard input; its output is this process's standard output), and
/// waits for it to end. False when none could be started: the caller then
/// writes the text itself.
bool showInPager(const OutputTarget& target, const std::string& text);

}  // namespace tolvern::frontend
