// Process-wide facts the entry point of the tool settles once and later code
// reads, in the tool and in the job runner alike: the real user id the process
// started with (before it takes root), the connection name given with -N, and
// the caller's authorization.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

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

/// Gives the process back the core-dump limit it started with while it
/// lives, so that a child started meanwhile (the tool's own "-j", which
/// hands the limit on to the job) inherits the limit the caller had. Does
/// nothing when no start limit was recorded.
class StartCoreLimitForChild {
 public:
  StartCoreLimitForChild();
  ~StartCoreLimitForChild();
  StartCoreLimitForChild(const StartCoreLimitForChild&) = delete;
  StartCoreLimitForChild& operator=(const StartCoreLimitForChild&) = delete;

 private:
  std::optional<struct rlimit> saved_;
};

}  // namespace tolvern
