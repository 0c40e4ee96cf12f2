#include "platform/process_context.h"

namespace tolvern {

ProcessContext& processContext() {
  static ProcessContext context;
  return context;
}

}  // namespace tolvern
