#!/usr/bin/env bash
# The Debian package on a booted Debian 12 machine (real systemd, logind,
# polkit, journald, anacron and dpkg): cpack builds it from the build tree
# given as $1 and scripts/try_system.sh boots the machine, follows the
# README's walk-through and runs the check scripts of scripts/system/.
# It fails, naming what is missing, where this host cannot boot the
# machine; it never passes without having booted it.
set -euo pipefail
build=$(readlink -f "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d /tmp/tolvern-system-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
# The checks take test programs (authorizer_probe) from this build.
export TOLVERN_BUILD_DIR=$build
bash "$source_dir/scripts/try_system.sh" "$(ls "$out"/tolvern_*.deb)"
