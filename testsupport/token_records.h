// Test helper: the authorization records of a token store made to expire
// now, as if their lifetime had passed, so a test need not wait for it.
#pragma once

#include <string>

namespace tolvern::testing {

/// Gives every record in the store `directory` an expiry in the past,
/// keeping its file (owner, mode, inode). Returns how many it changed.
int expireTokenRecords(const std::string& directory);

}  // namespace tolvern::testing
