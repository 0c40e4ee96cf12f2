#!/usr/bin/env bash
# The daemon's claim is exclusive for its whole life, under a real systemd:
# - systemctl start tolvernd and a second daemon started by process 1 at
#   the same moment (a transient unit of systemd-run running the tool):
#   exactly one daemon runs, and every other start of the round says it was
#   refused (ten rounds);
# - the daemon killed with SIGKILL: systemd's restart takes the lock at once
#   (the kernel dropped it) and replaces the stale PID file.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

rounds=10
rival=tolvern-rival

cleanup() {
  in_machine systemctl stop "$rival.service" >/dev/null 2>&1 || true
  in_machine systemctl reset-failed "$rival.service" tolvernd.service >/dev/null 2>&1 || true
  in_machine systemctl start tolvernd.service >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The daemons that run: TolvernTool processes whose parent is process 1.
daemons() { in_machine ps -o pid=,ppid= -C TolvernTool | awk '$2 == 1 { print $1 }'; }
main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }

must systemctl stop tolvernd.service
for round in $(seq "$rounds"); do
  mark=$(journal_mark)
  in_machine sh -c "systemctl start --no-block tolvernd.service &
    systemd-run --quiet --no-block --unit=$rival /usr/sbin/TolvernTool &
    wait"
  # Long enough for a refused tolvernd to be started again by systemd too.
  sleep 2
  running=$(daemons | wc -l)
  log=$(journal_since "$mark" -u tolvernd.service -u "$rival.service")
  starts=$(grep -c 'Starting Tolvern daemon' <<<"$log" || true)
  refused=$(grep -c 'Not starting: another Tolvern daemon' <<<"$log" || true)
  winner=tolvernd
  in_machine systemctl is-active --quiet "$rival.service" && winner=$rival
  echo "round $round: $running daemon running ($winner), $starts starts, $refused refused"
  if [ "$running" -ne 1 ] || [ $((starts - refused)) -ne 1 ]; then
    echo "$log"
    in_machine ps -o pid,ppid,user,lstart,comm -C TolvernTool || true
    fail "round $round: $running daemons run, $starts started and $refused were refused"
  fi
  in_machine systemctl stop "$rival.service" tolvernd.service
  in_machine systemctl reset-failed "$rival.service" tolvernd.service >/dev/null 2>&1 || true
done
echo "exactly one daemon ran in $rounds rounds of $rounds"

note "the daemon killed with SIGKILL"
must systemctl start tolvernd.service
# shellcheck disable=SC2016  # expanded in the machine
wait_for 10 "the daemon holds its PID file" sh -c \
  '[ "$(cat /run/tolvernd.pid 2>/dev/null)" = "$(systemctl show -p MainPID --value tolvernd.service)" ]'
killed=$(main_pid)
mark=$(journal_mark)
must systemctl kill --signal=KILL tolvernd.service
wait_for 15 "systemd starts the daemon again" sh -c \
  "pid=\$(systemctl show -p MainPID --value tolvernd.service); [ \"\$pid\" -gt 0 ] && [ \"\$pid\" != $killed ] &&
   [ \"\$(cat /run/tolvernd.pid 2>/dev/null)\" = \"\$pid\" ]"
log=$(journal_since "$mark" -u tolvernd.service)
echo "$log"
grep -q "Removing the stale PID file /var/run/tolvernd.pid of process $killed" <<<"$log" ||
  fail "the next daemon should replace the killed one's PID file"
if grep -q 'Not starting' <<<"$log"; then fail "the killed daemon's lock kept the next one out"; fi
[ "$(daemons | wc -l)" -eq 1 ] || fail "one daemon should run after the restart"
must tolvernctl status
shows '^Daemon: +running'
