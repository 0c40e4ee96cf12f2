#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds,
# and runs every test. Each test makes its own temporary root and starts the
# private services (D-Bus bus, polkitd, logind stand-in) it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${TOLVERN_BUILD_DIR:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
