/*
 * Resolves fixed paths under a root that is read from TOLVERN_ROOT on first use and then kept
 * until reloadSystemRootForTesting() replaces it.
 */
#include "platform/paths.h"

#include <stdlib.h>

namespace tolvern {
namespace {

std::string readRoot() {
  const char* env = secure_getenv("TOLVERN_ROOT");
  // A relative value counts as unset; "/" alone loses its slash below and also means the real
  // root.
  if (!env || env[0] != '/') return "";
  std::string root(env);
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string& rootStorage() {
  static std::string root = readRoot();
  return root;
}

}  // namespace

const std::string& systemRoot() { return rootStorage(); }

std::string systemPath(std::string_view fixedPath) {
  std::string result = systemRoot();
  // With root "/tmp/t", "etc/x" becomes "/tmp/t/etc/x".
  if (fixedPath.empty() || fixedPath.front() != '/') result += '/';
  result += fixedPath;
  return result;
}

bool usingTestRoot() { return !systemRoot().empty(); }

void reloadSystemRootForTesting() { rootStorage() = readRoot(); }

}  // namespace tolvern
