#include "platform/process_context.h"

namespace tolvern {

ProcessContext& processContext() {
  static ProcessContext context;
  return context;
}

StartCoreLimitForChild::StartCoreLimitForChild() {
  const std::optional<struct rlimit>& start = processContext().startCoreLimit;
  struct rlimit current;
  if (!start || getrlimit(RLIMIT_CORE, &current) != 0) return;
  if (setrlimit(RLIMIT_CORE, &*start) == 0) saved_ = current;
}

StartCoreLimitForChild::~StartCoreLimitForChild() {
  if (saved_) setrlimit(RLIMIT_CORE, &*saved_);
}

}  // namespace tolvern
