// Obtaining the caller's administrator authorization for the commands that
// need it: from the 32-byte external form on standard input, or from the
// privileged reference with -s. The reference is kept in processContext()
// for the life of the process.
#pragma once

#include "platform/authorization.h"
#include "tool/options.h"

namespace tolvern {

/// Reads exactly one external form from `fd` (short reads and EINTR are
/// retried); false when fewer than 32 bytes arrive.
bool readExternalAuthorization(int fd, AuthorizationExternalForm* form);

/// True when the authorization the plan calls for was obtained and holds
/// "system.privilege.admin" without interaction; false means exit status 2.
bool obtainAuthorization(const DispatchPlan& plan);

}  // namespace tolvern
