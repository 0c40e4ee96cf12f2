#!/usr/bin/env bash
# Builds the Debian package from the install rules (cpack -G DEB) into
# build/package/ (or $TOLVERN_BUILD_DIR/package/) and checks it with lintian,
# which must report no error. Prints the package's absolute path last.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
[ -f "$build/CPackConfig.cmake" ] || bash scripts/build.sh
ninja -C "$build" >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/package/tolvern_*.deb | head -1)
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
else
  echo "package.sh: lintian is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
readlink -f "$deb"
