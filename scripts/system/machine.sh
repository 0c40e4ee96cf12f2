#!/usr/bin/env bash
# Uses a test machine that scripts/try_system.sh --keep left running:
#   scripts/system/machine.sh DIR enter           a root shell in the machine
#   scripts/system/machine.sh DIR run CMD...      CMD as root in the machine, its output and status
#   scripts/system/machine.sh DIR install DEB     apt-get install of DEB (a newer build, say)
#   scripts/system/machine.sh DIR check NAME...   the check scripts named (scripts/system/check_NAME.sh)
#   scripts/system/machine.sh DIR stop            power the machine off and remove DIR
# As root. DIR is the folder try_system.sh printed (/var/tmp/tolvern-system.*).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ $# -ge 2 ] || { sed -n '3,7p' "$0" | sed 's/^# *//' >&2; exit 2; }
TOLVERN_MACHINE=$(cd "$1" && pwd)
export TOLVERN_MACHINE
command=$2
shift 2
case $command in
  enter)
    pid=$(machine_pid) || fail "the test machine in $TOLVERN_MACHINE is not running"
    exec nsenter -t "$pid" -a -- env -i PATH="$machine_path" HOME=/root TERM="${TERM:-dumb}" bash -l
    ;;
  run)
    [ $# -gt 0 ] || fail "run: no command given"
    in_machine "$@"
    ;;
  install)
    [ $# -eq 1 ] && [ -f "$1" ] || fail "install: give one package file"
    in_machine mkdir -p "$machine_staging"
    in_machine sh -c 'cat > "$1"' sh "$machine_staging/$(basename "$1")" < "$1"
    # Again when the version is the same: a newer build of it, say.
    must apt-get install --reinstall -y -q --no-install-recommends "$machine_staging/$(basename "$1")"
    ;;
  check)
    selected=$(select_checks "$*")
    [ -n "$selected" ] || fail "check: no check scripts in $system_dir"
    mapfile -t checks <<<"$selected"
    status=0
    run_checks "${checks[@]}" || status=$?
    echo
    printf '%s\n' "${checks_report[@]}"
    exit "$status"
    ;;
  stop)
    machine_stop
    ;;
  *)
    fail "unknown command \"$command\" (enter, run, install, check, stop)"
    ;;
esac
