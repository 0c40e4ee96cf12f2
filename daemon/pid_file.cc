// The daemon's PID file: "/var/run/tolvernd.pid", its process id in decimal
// and a newline.
#include <climits>
#include <cctype>

#include "daemon/tolvern_daemon.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

// The integer at the start of `text` as a reader of numbers takes it:
// leading white space, an optional sign, digits; no digits give 0. Values
// beyond 32 bits saturate.
int32_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t ComOrvaneTolvernDaemon::pidFilePID() {
  std::optional<std::string> text = readSmallFile(systemPath(kDaemonPidFilePath), nullptr, 4096);
  if (!text) return -1;
  int32_t pid = leadingInteger(*text);
  return pid == 0 ? -1 : pid;
}

}  // namespace tolvern
