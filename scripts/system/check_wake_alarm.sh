#!/usr/bin/env bash
# The wake alarm on a real machine (which cannot sleep: what shows is the
# timer itself, as the kernel sees it in /proc/<pid>/fdinfo): the daemon's
# jobs that do not ask for it leave it without any wake alarm; once a job
# that asks (--wake-to-run yes) has run, the daemon holds one timer on
# CLOCK_REALTIME_ALARM (clock id 8) set for the start of the job's next due
# day, local midnight; when the job goes, so does the timer.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

cleanup() {
  in_machine tolvernctl remove "Wake check" >/dev/null 2>&1 || true
  in_machine rm -f /var/log/wake-check.log || true
}
trap cleanup EXIT

daemon_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
# The seconds left on the daemon's wake alarm, one line per such timer.
# shellcheck disable=SC2016  # expanded in the machine
alarms() {
  in_machine sh -c 'for f in /proc/$1/fdinfo/*; do
      grep -q "^clockid:[[:space:]]*8$" "$f" 2>/dev/null &&
        sed -n "s/^it_value: (\([0-9]*\), [0-9]*)$/\1/p" "$f"
    done; true' alarms "$(daemon_pid)"
}

note "the daemon with the walk-through's jobs only: no wake alarm"
must systemctl restart tolvernd.service
wait_for 20 "the daemon runs" sh -c '[ "$(systemctl show -p MainPID --value tolvernd.service)" -gt 0 ]'
sleep 1
[ -z "$(alarms)" ] || fail "a daemon whose jobs do not ask for it holds a wake alarm: $(alarms)"
echo "no timer on CLOCK_REALTIME_ALARM"

note "a job that asks to wake the computer, run by the daemon"
in_machine rm -f /var/log/wake-check.log
mark=$(journal_mark)
must tolvernctl add --name "Wake check" --program /bin/true --log /var/log/wake-check.log \
  --wait-idle no --wake-to-run yes
must tolvernctl show "Wake check"
shows '^Wakes the computer: +yes'
wait_for 30 "the daemon runs it" test -e /var/log/wake-check.log
# Either the timer shows or the daemon says why it cannot set one (no
# CAP_WAKE_ALARM in the machine, no alarm timers in the kernel): that is
# told as such, never taken for a pass.
deadline=$((SECONDS + 20))
until [ -n "$(alarms)" ]; do
  cannot=$(journal_since "$mark" -u tolvernd -g "Cannot wake the computer" -o cat || true)
  [ -z "$cannot" ] || fail "this machine cannot arm a wake alarm (CLOCK_REALTIME_ALARM); the daemon says: $cannot"
  [ "$SECONDS" -lt "$deadline" ] || fail "the daemon set no wake alarm within 20 s and said nothing of it"
  sleep 0.2
done
left=$(alarms)
[ "$(wc -l <<<"$left")" -eq 1 ] || fail "the daemon should hold one wake alarm, not: $left"
expected=$(in_machine sh -c 'echo $(( $(date -d "tomorrow 00:00" +%s) - $(date +%s) ))')
echo "wake alarm: $left s left; local midnight is $expected s away ($(in_machine date -d 'tomorrow 00:00'))"
diff=$((left - expected))
[ "${diff#-}" -le 10 ] || fail "the wake alarm is set for $left s from now, not for local midnight ($expected s)"
# What would wake: the kernel programs the alarm into a real-time clock at
# suspend. A machine without one that can wake it (a container on a virtual
# host) holds the alarm all the same, but nothing would wake it.
rtcs=$(in_machine sh -c 'for r in /sys/class/rtc/rtc*; do [ -e "$r" ] && echo "$(basename "$r"): wakeup $(cat "$r/device/power/wakeup" 2>/dev/null || echo unknown)"; done; true')
echo "real-time clocks that could wake this machine: ${rtcs:-none (the alarm is armed, but no sleep here could be ended by it)}"

note "the job removed: the timer is gone"
must tolvernctl remove "Wake check"
wait_for 20 "the wake alarm goes with the job" sh -c \
  "! grep -qs '^clockid:[[:space:]]*8$' /proc/\$(systemctl show -p MainPID --value tolvernd.service)/fdinfo/*"
echo "no timer on CLOCK_REALTIME_ALARM"
