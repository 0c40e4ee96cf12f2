/*
 * Keeps two process-wide bit sets in step with successful sigaction() calls, reads the kernel's
 * ignored set from /proc, and restores defaults by raw system call. The two sets are recorded
 * separately because handlers and ignored signals behave differently across an exec. Task hands
 * the caught set to the reset in its child, before that child unblocks signals.
 */
#include "platform/signal_dispositions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string_view>

namespace tolvern {
namespace {

std::atomic<SignalBits> gChanged{0};
std::atomic<SignalBits> gCaught{0};

// The kernel's own struct sigaction for rt_sigaction(2) on Linux; the C
// library's differs (a larger mask, its restorer).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Guards signalBit(), whose shift is undefined outside this range: signal 0 would shift by -1,
// signal 65 by 64.
bool isInSignalRange(int sig) { return sig >= 1 && sig <= 64; }

}  // namespace

bool setSignalAction(int sig, const struct sigaction& action, struct sigaction* old) {
  if (sigaction(sig, &action, old) != 0) return false;
  if (!isInSignalRange(sig)) return true;
  // The kernel tells the two special actions by the handler's value alone,
  // whatever the flags say (sa_handler and sa_sigaction share their place).
  const bool isDefault = action.sa_handler == SIG_DFL;
  const bool isIgnored = action.sa_handler == SIG_IGN;
  if (isDefault) {
    gChanged.fetch_and(~signalBit(sig));
  } else {
    gChanged.fetch_or(signalBit(sig));
  }
  // Ignoring counts as changed but not caught: SIGPIPE (13) set to SIG_IGN has bit 12 set in
  // gChanged and cleared in gCaught.
  if (isDefault || isIgnored) {
    gCaught.fetch_and(~signalBit(sig));
  } else {
    gCaught.fetch_or(signalBit(sig));
  }
  return true;
}

SignalBits changedSignals() { return gChanged.load(); }

SignalBits caughtSignals() { return gCaught.load(); }

std::optional<SignalBits> ignoredSignals() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  size_t used = 0;
  for (;;) {
    ssize_t got = read(fd, buffer + used, sizeof buffer - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (used == sizeof buffer) break;
  }
  close(fd);
  std::string_view text(buffer, used);
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view kField = "\nSigIgn:\t";
  size_t at = text.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(at + kField.size());
  hex = hex.substr(0, hex.find('\n'));
  SignalBits bits = 0;
  auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  // The whole field must parse as hex: 0000000000001000 gives bit 12, signal 13.
  if (error != std::errc() || end != hex.data() + hex.size() || hex.empty()) return std::nullopt;
  return bits;
}

void resetSignalsToDefault(SignalBits signals) {
  KernelSigaction defaults{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (!(signals & signalBit(sig)) || sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof defaults.mask);
  }
}

// Clears only the records; the actions installed in the kernel stay.
void forgetChangedSignalsForTesting() {
  gChanged.store(0);
  gCaught.store(0);
}

}  // namespace tolvern
