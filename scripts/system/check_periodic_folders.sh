#!/usr/bin/env bash
# No periodic folder runs twice on one day or twice at once, whichever of
# anacron and Tolvern runs it first. A marker script in /etc/cron.daily notes
# each run (who ran it, its start and end, and any run that began while
# another was under way), and each scene starts from a day on which the
# folder has not run yet (anacron's date for it set to yesterday):
#   1. anacron waits in its delay when the service is switched on: parking
#      stops it before it runs anything, Tolvern's Daily job runs the folder,
#      and the anacron brought back by "service off" runs nothing;
#   2. anacron is in the middle of cron.daily when the service is switched
#      on: "service on" does not wait for it, the script is not killed,
#      Tolvern's Daily job waits for anacron and then runs nothing;
#   3. Tolvern's Daily job runs the folder, and the anacron that "service
#      off" brings back while it runs, and one started after it, run nothing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

work=/var/lib/tolvern-check-periodic
marker=/etc/cron.daily/zz-tolvern-check
today=$(in_machine date +%Y%m%d)
yesterday=$(in_machine date -d yesterday +%Y%m%d)

restore() {
  in_machine sh -c "cp -a $work/anacrontab /etc/anacrontab; rm -f $marker; rm -rf $work" || true
  in_machine sh -c 'systemctl is-active --quiet tolvernd.service || tolvernctl service on' \
    >/dev/null 2>&1 || true
}

in_machine mkdir -p "$work"
in_machine cp -a /etc/anacrontab "$work/anacrontab"
trap restore EXIT
in_machine sh -c "cat > $marker" <<EOF
#!/bin/sh
# Notes each run of /etc/cron.daily for check_periodic_folders.sh.
who=unknown
p=\$PPID
while [ "\$p" -gt 1 ]; do
  c=\$(cat /proc/\$p/comm)
  case \$c in anacron|periodic) who=\$c; break ;; esac
  p=\$(cut -d' ' -f4 /proc/\$p/stat)
done
mkdir $work/running 2>/dev/null || echo "overlap \$(date +%T)" >> $work/runs
echo "start \$(date +%T) \$who" >> $work/runs
sleep \$(cat $work/sleep)
echo "end \$(date +%T) \$who" >> $work/runs
rmdir $work/running
EOF
in_machine chmod 755 "$marker"

# A new day for the folder: its date yesterday, the marker's notes cleared.
new_day() {
  in_machine sh -c "echo $yesterday > /var/spool/anacron/cron.daily; rm -f $work/runs; echo $1 > $work/sleep"
  echo "(cron.daily's date set to $yesterday; the marker sleeps $1 s)"
}
# anacron's delay for cron.daily, in minutes (Debian's is 5).
anacron_delay() {
  in_machine sed -i -E "s/^1[[:space:]]+[0-9]+[[:space:]]+cron\.daily/1\t$1\tcron.daily/" /etc/anacrontab
}
runs() { in_machine cat "$work/runs" 2>/dev/null || true; }
# Fails unless the marker noted exactly one whole run, by $1, and no overlap.
ran_once_by() {
  local notes
  notes=$(runs)
  printf '%s\n' "(the marker's notes:)" "$notes"
  ! grep -q '^overlap' <<<"$notes" || fail "two runs of /etc/cron.daily overlapped"
  [ "$(grep -c '^start' <<<"$notes")" -eq 1 ] || fail "/etc/cron.daily should have run once"
  grep -qE "^start .* $1$" <<<"$notes" || fail "/etc/cron.daily should have been run by $1"
  grep -qE "^end .* $1$" <<<"$notes" || fail "the run of /etc/cron.daily should have ended"
  must cat /var/spool/anacron/cron.daily
  shows "^$today$" "anacron's date for cron.daily should be today's"
}
service_off() {
  must tolvernctl service off
  wait_for 20 "tolvernd.service stopped" sh -c '! systemctl is-active --quiet tolvernd.service'
}
wait_anacron_ended() {
  wait_for "$1" "anacron.service ended" sh -c '! systemctl is-active --quiet anacron.service'
}
# The machine's time now, and anacron's own lines since such a time, by its
# name: journald may not tie the lines of an anacron that ends at once to its
# unit (and with a match, --after-cursor passes over the first line).
time_mark() { in_machine date '+%Y-%m-%d %H:%M:%S.%6N'; }
anacron_lines() { must journalctl -q --no-pager --since "$1" -t anacron; }
# systemd's id of anacron.service's latest start; wait_anacron_started ID
# waits until it was started again.
anacron_invocation() { in_machine systemctl show -p InvocationID --value anacron.service; }
wait_anacron_started() {
  wait_for 20 "anacron started again" sh -c \
    "id=\$(systemctl show -p InvocationID --value anacron.service); [ -n \"\$id\" ] && [ \"\$id\" != '$1' ]"
}

note "1. anacron waits in its delay when the service is switched on"
service_off
new_day 2
anacron_delay 1
mark=$(time_mark)
must systemctl start anacron.service
wait_for 20 "anacron plans cron.daily" sh -c \
  "journalctl -q --since '$mark' -t anacron | grep -q \"Will run job .cron.daily. in 1 min\""
must tolvernctl service on
wait_anacron_ended 20
anacron_lines "$mark"
shows 'Received SIGUSR1'
grep -q 'Job .cron.daily. started' <<<"$last_output" && fail "the parked anacron ran cron.daily"
[ -z "$(runs)" ] || fail "nothing should have run /etc/cron.daily yet"
must tolvernctl run "Daily Unix Maintenance"
ran_once_by periodic
mark=$(time_mark)
invocation=$(anacron_invocation)
service_off
# Parked while it ran, anacron is started again.
wait_anacron_started "$invocation"
wait_anacron_ended 20
anacron_lines "$mark"
shows 'Anacron .* started'
grep -q 'Job .cron.daily. started' <<<"$last_output" && fail "anacron ran cron.daily again"
ran_once_by periodic

note "2. anacron is in the middle of cron.daily when the service is switched on"
new_day 12
anacron_delay 0
mark=$(time_mark)
must systemctl start anacron.service
wait_for 20 "anacron runs cron.daily" grep -q '^start' "$work/runs"
started=$SECONDS
must tolvernctl service on
[ $((SECONDS - started)) -lt 8 ] || fail "service on waited for anacron's run"
must cat "$work/runs"
grep -q '^end' <<<"$last_output" && fail "the script should still be running"
[ "$(unit_state anacron.service)" != "disabled inactive" ] ||
  fail "anacron should still be finishing its run"
must tolvernctl run "Daily Unix Maintenance"
shows 'is locked by process [0-9]+ \(anacron\)'
shows 'already ran within its period'
wait_anacron_ended 30
ran_once_by anacron
anacron_lines "$mark"
shows 'Job .cron.daily. terminated'
shows 'Received SIGUSR1'

note "3. Tolvern's Daily job runs the folder; the anacron that service off brings back meanwhile, and one started after it, run nothing"
new_day 8
in_machine sh -c "setsid -f tolvernctl run 'Daily Unix Maintenance' > $work/tolvern.out 2>&1 < /dev/null"
wait_for 20 "Tolvern runs cron.daily" grep -q '^start' "$work/runs"
mark=$(time_mark)
invocation=$(anacron_invocation)
# Parked while it ran (scene 2), anacron is started again with the rest.
service_off
wait_anacron_started "$invocation"
wait_anacron_ended 20
wait_for 30 "Tolvern's run ended" grep -q 'has ended' "$work/tolvern.out"
must cat "$work/tolvern.out"
must systemctl start anacron.service
wait_anacron_ended 20
anacron_lines "$mark"
[ "$(grep -c "Anacron .* started" <<<"$last_output")" -ge 2 ] || fail "two anacrons should have run"
grep -q 'Job .cron.daily. started' <<<"$last_output" && fail "anacron ran cron.daily while or after Tolvern did"
ran_once_by periodic
must tolvernctl service on
