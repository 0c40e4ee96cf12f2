#!/usr/bin/env bash
# A change of the job list reaches the running daemon in place: the daemon
# goes on in the same process, and the service switch and anacron's parking
# are not touched (anacron.timer never starts meanwhile).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
before=$(main_pid)
[ "${before:-0}" -gt 0 ] || fail "tolvernd.service has no main process"
mark=$(journal_mark)

must tolvernctl edit Hello --idle-seconds 120
must tolvernctl show Hello
shows '^Waits for idle: +yes, 120 seconds$'
must tolvernctl edit Hello --idle-seconds 300
sleep 1

journal_since "$mark" -o cat _PID=1 | grep -E 'tolvernd|anacron' || true
after=$(main_pid)
[ "$after" = "$before" ] ||
  fail "the daemon was restarted by the job change (process $before, now $after)"
if journal_since "$mark" -o cat _PID=1 | grep -qE 'Started anacron\.timer|Stopping tolvernd\.service'; then
  fail "the job change switched the service off and on (anacron.timer started, or tolvernd stopped)"
fi
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should still be parked, is $(unit_state anacron.timer)"
must journalctl -q --no-pager --cursor="$mark" -u tolvernd.service -g 'job list'
shows 'Taking the changed job list' "the daemon should say that it takes the changed list"
[ "$(grep -c 'Taking the changed job list' <<<"$last_output")" -eq 2 ] ||
  fail "the daemon should have taken the changed list twice, once for each edit"
must tolvernctl status
shows '^Daemon: +running$'
