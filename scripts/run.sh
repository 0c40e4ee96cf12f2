#!/usr/bin/env bash
# Builds the product and runs its main job on the built-in configuration,
# inside a temporary root so the real system is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${TOLVERN_BUILD_DIR:-build}
root=$(mktemp -d /tmp/tolvern-demo.XXXXXX)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"
echo "Running TolvernTool in the temporary root $root"
TOLVERN_ROOT=$root "$build/bin/TolvernTool" -X </dev/null
status=$?
echo "TolvernTool exited with status $status"
exit $status
