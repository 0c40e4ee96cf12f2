// Process-wide facts the entry point of the tool settles once and later code
// reads, in the tool and in the job runner alike: the real user id the process
// started with (before it takes root), the connection name given with -N, and
// the caller's authorization.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tolvern {

struct AuthorizationOpaqueRef;

struct ProcessContext {
  uid_t realUserIdAtStart = 0;
  std::optional<std::string> connectionName;
  /// Kept for the life of the process once obtained (null when none).
  AuthorizationOpaqueRef* authorization = nullptr;
  /// The core-dump limit the process was started with; core dumps are off
  /// while the tool runs and the limit is given back to the job programs.
  std::optional<struct rlimit> startCoreLimit;
};

ProcessContext& processContext();

/// The variable through which the job runner hands the core-dump limit its
/// caller had to the tool's own "-j" (which starts with core dumps off, like
/// every run of the tool); "-j" takes it out of the environment again before
/// the job's program starts.
inline constexpr char kJobCoreLimitVariable[] = "TOLVERN_CORE_LIMIT";

/// Set by the job runner for the tool's own "-j": the job's log, its
/// standard output, is handed over as it was and "-j" empties it first
/// thing, so that a start that fails before "-j" runs leaves the last run's
/// log in place. "-j" takes it out of the environment again.
inline constexpr char kJobFreshLogVariable[] = "TOLVERN_FRESH_LOG";

/// A core-dump limit as that variable holds it: "SOFT HARD", each a decimal
/// number or "unlimited".
std::string coreLimitText(const struct rlimit& limit);
/// Absent when `text` is not in that form.
std::optional<struct rlimit> parseCoreLimitText(std::string_view text);

}  // namespace tolvern
