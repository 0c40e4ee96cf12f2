#!/usr/bin/env bash
# An ordinary user's processes under process 1 neither count as the daemon
# nor become it, and the service switch stays where a person put it:
# - with the service off, a copy of sleep named TolvernTool that the user
#   left under process 1 (its parent ended first) does not make tolvernctl
#   status (root's or the user's) or the status report say the daemon runs,
#   and an administrator's tolvernctl edit afterwards leaves the service off;
# - the installed set-user-ID tool, left under process 1 by the user the
#   same way, does not become the daemon;
# - with the service on again, the real daemon counts for root and for the
#   user.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

orphans=()
cleanup() {
  local pid
  for pid in "${orphans[@]}"; do in_machine kill -KILL "$pid" 2>/dev/null || true; done
  in_machine rm -f /tmp/TolvernTool /tmp/tool-orphan.log || true
  in_machine tolvernctl edit Hello --idle-seconds 300 >/dev/null 2>&1 || true
  in_machine tolvernctl service on >/dev/null 2>&1 || true
}
trap cleanup EXIT

note "the service off"
must tolvernctl service off
off=$(unit_state tolvernd.service)
[ "$off" = "disabled inactive" ] || fail "the service should be off, is \"$off\""

note "$machine_user leaves a copy of sleep named TolvernTool under process 1"
orphan=$(as_user "$machine_user" sh -c \
  'cp /bin/sleep /tmp/TolvernTool && { /tmp/TolvernTool 600 > /dev/null 2>&1 & echo $!; }')
orphans+=("$orphan")
wait_for 10 "the copy's parent ends and process 1 takes it" sh -c "[ \"\$(ps -o ppid= -p $orphan | tr -d ' ')\" = 1 ]"
must ps -o pid,ppid,user,comm -p "$orphan"
must tolvernctl status
shows '^Daemon: +not running' "root's tolvernctl status should not take the user's process for the daemon"
must runuser -u "$machine_user" -- tolvernctl status
shows '^Daemon: +not running' "the user's tolvernctl status should not take it for the daemon"
must sh -c 'TolvernTool -c 2>&1 | grep "Tolvern is"'
shows 'Tolvern is not running' "the status report should not take it for the daemon"

note "an administrator's edit afterwards"
must tolvernctl edit Hello --idle-seconds 200
out=$(answer_password=$machine_admin_password in_session "$machine_admin" \
  tolvernctl edit Hello --idle-seconds 250) || fail "$machine_admin's edit failed: $out"
echo "$out"
grep -q '^Changed job "Hello"\.$' <<<"$out" || fail "$machine_admin's edit should be stored"
now=$(unit_state tolvernd.service)
[ "$now" = "$off" ] || fail "the edits changed the service from \"$off\" to \"$now\""
must tolvernctl status
shows '^Service: +off' "the service switch should still be off"
shows '^Daemon: +not running'

note "$machine_user leaves the installed set-user-ID tool under process 1"
tool=$(as_user "$machine_user" sh -c \
  '{ sleep 1; exec /usr/sbin/TolvernTool; } > /tmp/tool-orphan.log 2>&1 < /dev/null & echo $!')
orphans+=("$tool")
wait_for 15 "the tool ends" sh -c "! kill -0 $tool 2>/dev/null"
must cat /tmp/tool-orphan.log
shows "Not starting the daemon for user $(in_machine id -u "$machine_user")" \
  "the tool should refuse to become the daemon for an ordinary user"
if grep -q 'Starting Tolvern daemon' <<<"$last_output"; then fail "the user's tool started a daemon"; fi
in_machine test ! -e /run/tolvernd.pid || fail "the user's tool wrote the daemon's PID file"
now=$(unit_state tolvernd.service)
[ "$now" = "$off" ] || fail "the service changed from \"$off\" to \"$now\""

note "the service on: the real daemon counts, for root and for $machine_user"
must tolvernctl service on
# shellcheck disable=SC2016  # expanded in the machine
wait_for 10 "the daemon holds its PID file" sh -c \
  '[ "$(cat /run/tolvernd.pid 2>/dev/null)" = "$(systemctl show -p MainPID --value tolvernd.service)" ]'
must tolvernctl status
shows '^Daemon: +running' "root's tolvernctl status should see the service's daemon"
must runuser -u "$machine_user" -- tolvernctl status
shows '^Daemon: +running' "the user's tolvernctl status should see the service's daemon"
must sh -c 'TolvernTool -c 2>&1 | grep "Tolvern is"'
shows 'Tolvern is running' "the status report should see the service's daemon"
