// Job identifiers: new jobs get a random (version 4) UUID in the
// 36-character upper-case text form, "8-4-4-4-12" hexadecimal digits.
// Identifiers are compared as exact strings everywhere.
#pragma once

#include <string>

namespace tolvern {

/// A fresh random UUID as text, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
std::string newJobIdentifier();

}  // namespace tolvern
