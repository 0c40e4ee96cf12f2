#!/usr/bin/env bash
# Configures and builds the project into build/ (or $TOLVERN_BUILD_DIR; see
# build_dir.sh for a checkout others cannot reach).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$build"
