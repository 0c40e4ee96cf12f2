// The places that belong to Tolvern's installation. UninstallTool removes a
// path only when it lies here, whatever its list says, so a changed or
// forged list can never make it remove the rest of the system.
#pragma once

#include <string_view>

namespace tolvern {

/// True when `path` is absolute and plain (no empty, "." or ".." component,
/// no trailing slash) and is one of the product's own: a folder of the
/// product or anything inside it, one of its files in a shared folder, or a
/// file in a shared folder whose name carries the product's prefix there.
bool isProductPath(std::string_view path);

/// True when `path` is one of the shared folders the installation lays out
/// (as "/Library/LaunchDaemons"), which may go only when empty.
bool isLaidOutFolder(std::string_view path);

/// True when `path` is absolute and plain as above.
bool isPlainAbsolutePath(std::string_view path);

}  // namespace tolvern
