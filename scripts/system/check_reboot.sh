#!/usr/bin/env bash
# A reboot keeps what a person set: the service is still on (the daemon
# started by systemd at boot, anacron still parked), the jobs are the same
# and the run history kept.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The jobs as stored (what a run changes left out).
jobs() {
  in_machine tolvernctl --json list | python3 -c '
import json, sys
for job in json.load(sys.stdin):
    print(job["id"], job["name"], job["schedule"], job["command"], job["enabled"])'
}

jobs_before=$(jobs)
history_before=$(in_machine tolvernctl history --messages)
boot_before=$(in_machine cat /proc/sys/kernel/random/boot_id)
[ -n "$history_before" ] || fail "the history should hold the walk-through's runs"

machine_reboot
[ "$(in_machine cat /proc/sys/kernel/random/boot_id)" != "$boot_before" ] || fail "the boot id should change at a reboot"

wait_for 30 "tolvernd.service active after the reboot" systemctl is-active --quiet tolvernd.service
must systemctl status --no-pager --lines=0 tolvernd.service
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "tolvernd.service should be enabled and active after the reboot, is $(unit_state tolvernd.service)"
must journalctl -q --no-pager -b -u tolvernd.service -g 'Starting Tolvern daemon'
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should still be parked after the reboot, is $(unit_state anacron.timer)"
in_machine test ! -e /etc/cron.d/anacron || fail "/etc/cron.d/anacron should still be parked after the reboot"

must tolvernctl status
shows '^Daemon: +running$'
shows '^Service: +on$'
must tolvernctl list
jobs_after=$(jobs)
if [ "$jobs_after" != "$jobs_before" ]; then
  diff <(echo "$jobs_before") <(echo "$jobs_after") || true
  fail "the jobs changed across the reboot (before <, after >)"
fi
must tolvernctl history --messages
missing=$(grep -vxFf <(echo "$last_output") <<<"$history_before" || true)
[ -z "$missing" ] || fail "the history lost these lines across the reboot: $missing"
