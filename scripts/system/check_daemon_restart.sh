#!/usr/bin/env bash
# The daemon killed with SIGKILL comes back: systemd's Restart=on-failure
# starts it again, the new daemon takes the PID file of the dead one (whose
# PID it held) and tolvernctl status sees it running.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

old=$(in_machine systemctl show -p MainPID --value tolvernd.service)
restarts=$(in_machine systemctl show -p NRestarts --value tolvernd.service)
[ "${old:-0}" -gt 0 ] || fail "tolvernd.service has no main process"
must cat /run/tolvernd.pid
shows "^$old$" "the PID file should name the daemon's process $old"
mark=$(journal_mark)

must kill -9 "$old"
wait_for 20 "systemd starts the daemon again" sh -c \
  "pid=\$(systemctl show -p MainPID --value tolvernd.service); [ \"\$pid\" -gt 0 ] && [ \"\$pid\" -ne $old ]"
new=$(in_machine systemctl show -p MainPID --value tolvernd.service)
must systemctl show -p MainPID -p NRestarts -p ActiveState tolvernd.service
shows "^NRestarts=$((restarts + 1))$" "systemd should have restarted tolvernd.service once"
wait_for 10 "the PID file names the new daemon" sh -c "[ \"\$(cat /run/tolvernd.pid)\" = $new ]"
must cat /run/tolvernd.pid
must journalctl -q --no-pager --cursor="$mark" -u tolvernd.service
shows "tolvernd.service: Failed with result 'signal'\.$"
shows "tolvernd.service: Scheduled restart job"
must tolvernctl status
shows '^Daemon: +running$'
