#!/usr/bin/env bash
# The daemon under a real systemd and bus, asked by root through its control
# service, and given a changed job list while a job of its runs:
# - a job-list change (tolvernctl edit, add, remove) while a job runs lets
#   that job finish ("completed", never "killed"), keeps the daemon's
#   process, answers at once, and the next pass uses the new list;
# - root's Stop, asked with dbus-send that waits for no answer and leaves at
#   once, stops the daemon every time;
# - a store that stops parsing while the daemon runs gets the daemon's list
#   back, and the list is still there after a restart.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
history_has() { in_machine tolvernctl history --messages | grep -qF "$1"; }

cleanup() {
  in_machine sh -c 'for job in Slow Later; do tolvernctl remove "$job"; done; tolvernctl edit Hello --idle-seconds 300
    rm -f /usr/local/sbin/slow-tolvern /var/log/slow-tolvern.log /var/log/later-tolvern.log' >/dev/null 2>&1 || true
}
trap cleanup EXIT

note "a job of 6 seconds runs in the daemon while the job list changes"
in_machine sh -c 'printf "#!/bin/sh\necho slow started\nsleep 6\necho slow finished\n" > /usr/local/sbin/slow-tolvern && chmod 755 /usr/local/sbin/slow-tolvern'
must tolvernctl add --name Slow --program /usr/local/sbin/slow-tolvern --log /var/log/slow-tolvern.log \
  --wait-idle no --battery yes
daemon=$(main_pid)
wait_for 30 "the daemon starts Slow" grep -q 'slow started' /var/log/slow-tolvern.log
started=$SECONDS
must tolvernctl edit Hello --idle-seconds 120
must tolvernctl add --name Later --program /bin/true --log /var/log/later-tolvern.log --wait-idle no \
  --battery yes
[ $((SECONDS - started)) -lt 5 ] || fail "the job-list changes took $((SECONDS - started)) s while a job ran"
wait_for 30 "Slow ends" grep -q 'slow finished' /var/log/slow-tolvern.log
wait_for 30 "the pass runs the job added meanwhile" sh -c 'tolvernctl history --messages | grep -qF "Later completed"'
must tolvernctl history --messages
shows 'Slow completed' "Slow should have completed"
if grep -qE 'Slow was killed|Later could not start' <<<"$last_output"; then
  fail "a job-list change stopped the running job or the pass missed the new job"
fi
[ "$(main_pid)" = "$daemon" ] || fail "the daemon's process changed (was $daemon, now $(main_pid))"
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should still be parked, is $(unit_state anacron.timer)"
cleanup

note "root's Stop without waiting for an answer, ten times"
for i in $(seq 10); do
  pid=$(main_pid)
  [ "${pid:-0}" -gt 0 ] || fail "tolvernd.service has no main process (try $i)"
  in_machine dbus-send --system --type=method_call --dest=com.orvane.Tolvern.Daemon \
    /com/orvane/Tolvern/Daemon com.orvane.Tolvern.Daemon.Stop
  wait_for 10 "root's Stop (try $i) stops the daemon" sh -c "! kill -0 $pid 2>/dev/null"
  # Ten starts in a few seconds would meet systemd's start limit.
  in_machine systemctl reset-failed tolvernd.service
  in_machine systemctl start tolvernd.service
  wait_for 10 "the daemon serves its control again (try $i)" busctl --system status com.orvane.Tolvern.Daemon
done
echo "root's Stop obeyed 10 times in 10"

note "an ordinary user may not ask"
if as_user "$machine_user" dbus-send --system --print-reply --type=method_call \
  --dest=com.orvane.Tolvern.Daemon /com/orvane/Tolvern/Daemon com.orvane.Tolvern.Daemon.Stop 2>&1; then
  fail "an ordinary user's Stop was let through"
fi
in_machine systemctl is-active --quiet tolvernd.service || fail "an ordinary user's Stop stopped the daemon"

note "the store stops parsing while the daemon runs"
store=$(in_machine sh -c 'ls /Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist')
count=$(in_machine tolvernctl --json list | in_machine python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
in_machine sh -c "printf '<plist><dict><key>Scheduled Jobs' > '$store'"
must dbus-send --system --print-reply --type=method_call --dest=com.orvane.Tolvern.Daemon \
  /com/orvane/Tolvern/Daemon com.orvane.Tolvern.Daemon.Reload
wait_for 10 "the daemon writes its list back" python3 -c \
  "import plistlib; assert len(plistlib.load(open('$store', 'rb'))['Scheduled Jobs']) == $count"
must systemctl restart tolvernd.service
must tolvernctl list
shows '^Daily Unix Maintenance ' "the built-in jobs should still be listed after a restart"
shows '^Hello ' "the walk-through's job should still be listed after a restart"
must sh -c "ls /Library/Preferences/ByHost/ | grep -c corrupt"
