// The signal dispositions this process has changed, so that what is about
// to become another program puts back exactly those, instead of going
// through every signal there is.
//
// Every handler installed in this program goes through setSignalAction().
// That is a rule, not a convenience: a child started by Task shares this
// process's memory until its exec, and only the handlers recorded here are
// reset there before the child unblocks signals, so a handler installed
// behind this module's back could run in the child on this process's data.
// (Ignoring a signal is safe either way: the kernel lists ignored signals.)
//
// Handlers never survive an exec; ignored signals do. So a process about to
// exec itself (-j) resets what it changed and what it was given ignored,
// which the kernel lists (ignoredSignals()).
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>

namespace tolvern {

/// A set of signals 1 to 64 as bits: bit (n - 1) for signal n.
using SignalBits = uint64_t;

constexpr SignalBits signalBit(int sig) { return SignalBits{1} << (sig - 1); }

/// sigaction(sig, &action, old) that records `sig` as changed by this
/// process while its action is anything but SIG_DFL. False (errno set) when
/// sigaction() fails; nothing is recorded then.
bool setSignalAction(int sig, const struct sigaction& action, struct sigaction* old = nullptr);

/// The signals whose action this process set to a handler or to SIG_IGN
/// through setSignalAction() and has not set back to SIG_DFL since.
SignalBits changedSignals();

/// Of those, the ones set to a handler.
SignalBits caughtSignals();

/// The signals the kernel shows ignored in this process now (the SigIgn line
/// of /proc/self/status): those ignored here, and those it was started with
/// ignored. Absent when that cannot be read.
std::optional<SignalBits> ignoredSignals();

/// Gives each signal of `signals` its default action, with raw system calls
/// only: safe in a child that shares its parent's memory, and for signals
/// the C library keeps for itself. SIGKILL and SIGSTOP are passed over.
void resetSignalsToDefault(SignalBits signals);

/// Only for tests: forgets what setSignalAction() recorded.
void forgetChangedSignalsForTesting();

}  // namespace tolvern
