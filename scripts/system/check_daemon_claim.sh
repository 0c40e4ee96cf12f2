#!/usr/bin/env bash
# The daemon's claim is exclusive for its whole life, under a real systemd:
# - two daemons started by process 1 at the same moment (two transient
#   units of systemd-run, each a shell that waits on one FIFO and then runs
#   the tool in its place; one open of the FIFO lets both go): exactly one
#   runs and the other says it was refused (30 rounds);
# - systemctl start tolvernd and a second daemon of systemd-run at the same
#   moment: exactly one daemon runs, and every other start of the round
#   (systemd starts a refused tolvernd again) says it was refused (five
#   rounds);
# - the daemon killed with SIGKILL: systemd's restart takes the lock at once
#   (the kernel dropped it) and replaces the stale PID file.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

pair_rounds=30
rounds=5
rival=tolvern-rival
pair=(tolvern-pair-1 tolvern-pair-2)
barrier=/run/tolvern-barrier

cleanup() {
  in_machine systemctl stop "$rival.service" "${pair[0]}.service" "${pair[1]}.service" >/dev/null 2>&1 || true
  in_machine systemctl reset-failed "$rival.service" "${pair[0]}.service" "${pair[1]}.service" \
    tolvernd.service >/dev/null 2>&1 || true
  in_machine rm -f "$barrier" || true
  in_machine systemctl start tolvernd.service >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The daemons that run: TolvernTool processes whose parent is process 1.
daemons() { in_machine ps -o pid=,ppid= -C TolvernTool | awk '$2 == 1 { print $1 }'; }
main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
# Whether both of the pair wait in their open of the FIFO (openat, 257 on
# x86-64).
# shellcheck disable=SC2016  # expanded in the machine
pair_waits() {
  in_machine sh -c 'for unit in "$@"; do
      pid=$(systemctl show -p MainPID --value "$unit.service")
      [ "${pid:-0}" -gt 0 ] && [ "$(cut -d" " -f1 /proc/$pid/syscall 2>/dev/null)" = 257 ] || exit 1
    done' pair_waits "${pair[@]}"
}

must systemctl stop tolvernd.service

note "two daemons of process 1 let go from one barrier, $pair_rounds times"
good=0
for round in $(seq "$pair_rounds"); do
  mark=$(journal_mark)
  in_machine sh -c "rm -f $barrier && mkfifo -m 0600 $barrier"
  for unit in "${pair[@]}"; do
    in_machine systemd-run --quiet --unit="$unit" /bin/sh -c ": < $barrier; exec /usr/sbin/TolvernTool"
  done
  deadline=$((SECONDS + 10))
  until pair_waits; do
    [ "$SECONDS" -lt "$deadline" ] || fail "round $round: the pair did not both wait on the barrier"
    sleep 0.05
  done
  in_machine sh -c "exec 3> $barrier"
  # Settled once one was refused and one daemon is left, or after 5 s.
  deadline=$((SECONDS + 5))
  while :; do
    running=$(daemons | wc -l)
    log=$(journal_since "$mark" -u "${pair[0]}.service" -u "${pair[1]}.service")
    starts=$(grep -c 'Starting Tolvern daemon' <<<"$log" || true)
    refused=$(grep -c 'Not starting: another Tolvern daemon' <<<"$log" || true)
    { [ "$running" -eq 1 ] && [ "$refused" -ge 1 ]; } || [ "$SECONDS" -ge "$deadline" ] || {
      sleep 0.1
      continue
    }
    break
  done
  if [ "$running" -eq 1 ] && [ "$starts" -eq 2 ] && [ "$refused" -eq 1 ]; then
    good=$((good + 1))
  else
    echo "round $round: $running daemons running, $starts started, $refused refused"
  fi
  in_machine systemctl stop "${pair[0]}.service" "${pair[1]}.service"
  in_machine systemctl reset-failed "${pair[0]}.service" "${pair[1]}.service" >/dev/null 2>&1 || true
done
in_machine rm -f "$barrier"
echo "exactly one of the pair ran and the other was refused in $good rounds of $pair_rounds"
[ "$good" -eq "$pair_rounds" ] || fail "two daemons let go at once both ran in $((pair_rounds - good)) rounds"

note "systemctl start tolvernd and a daemon of systemd-run at the same moment, $rounds times"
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
