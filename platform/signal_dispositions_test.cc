#include "platform/signal_dispositions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvern {
namespace {

void noteSignal(int) {}

struct sigaction actionOf(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

// Runs `body` in a child process, so that the test's own dispositions stay
// as they were; true when it exited 0.
template <typename Body>
bool inChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SignalDispositions, RecordsWhatWasChangedUntilItIsDefaultAgain) {
  EXPECT_TRUE(inChild([] {
    forgetChangedSignalsForTesting();
    bool ok = setSignalAction(SIGUSR1, actionOf(noteSignal)) &&
              setSignalAction(SIGPIPE, actionOf(SIG_IGN)) &&
              setSignalAction(SIGHUP, actionOf(noteSignal));
    ok = ok && changedSignals() == (signalBit(SIGUSR1) | signalBit(SIGPIPE) | signalBit(SIGHUP));
    ok = ok && caughtSignals() == (signalBit(SIGUSR1) | signalBit(SIGHUP));
    ok = ok && setSignalAction(SIGHUP, actionOf(SIG_DFL));
    ok = ok && changedSignals() == (signalBit(SIGUSR1) | signalBit(SIGPIPE));
    // A refused change records nothing.
    ok = ok && !setSignalAction(SIGKILL, actionOf(SIG_IGN));
    return ok && changedSignals() == (signalBit(SIGUSR1) | signalBit(SIGPIPE));
  }));
}

// The kernel's list of ignored signals includes those the C library keeps
// for itself, and resetting puts every one of them back.
TEST(SignalDispositions, IgnoredSignalsAreListedAndResetWithTheLibrarysOwn) {
  EXPECT_TRUE(inChild([] {
    std::optional<SignalBits> before = ignoredSignals();  // what the test was started with
    if (!before) return false;
    setSignalAction(SIGPIPE, actionOf(SIG_IGN));
    setSignalAction(SIGUSR2, actionOf(noteSignal));
    // Signal 33 is the C library's: only a raw call can ignore it.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      uint64_t mask;
    } ignore{SIG_IGN, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, 33, &ignore, nullptr, sizeof ignore.mask);
    std::optional<SignalBits> ignored = ignoredSignals();
    if (!ignored || *ignored != (*before | signalBit(SIGPIPE) | signalBit(33))) return false;
    resetSignalsToDefault(*ignored | changedSignals() | signalBit(SIGKILL));
    struct sigaction usr2 = {};
    sigaction(SIGUSR2, nullptr, &usr2);
    return ignoredSignals() == SignalBits{0} && usr2.sa_handler == SIG_DFL;
  }));
}

}  // namespace
}  // namespace tolvern
