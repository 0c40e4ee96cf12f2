#!/usr/bin/env bash
# How often an ordinary user is asked for an administrator's password. polkit
# keeps an auth_admin_keep answer for the process that asked (its pid and
# start time), not for the login session, and every tolvernctl command is a
# process of its own: in a login session each command that changes
# something asks once, on the session's terminal (pkttyagent, which
# tolvernctl starts as a fallback agent). Outside any login session polkit
# has no agent for that fallback, so nothing can ask: the command says so in
# one line (not that it was refused) and nothing is stored.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

idle_seconds() {
  in_machine tolvernctl --json show Hello | python3 -c 'import json,sys; print(json.load(sys.stdin)["idleSeconds"])'
}
restore() { in_machine tolvernctl edit Hello --idle-seconds 300 >/dev/null; }
trap restore EXIT
export answer_password=$machine_admin_password

note "Two commands in a row as $machine_user, in a login session"
status=0
out=$(in_session "$machine_user" sh -c 'loginctl session-status --no-pager | head -4
  tolvernctl edit Hello --idle-seconds 120 && tolvernctl edit Hello --idle-seconds 180') || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "the commands in the login session ended with status $status"
grep -qE "^[[:space:]]+TTY: pts/" <<<"$out" || fail "the commands should run in a login session with a terminal"
[ "$(grep -c '^Changed job "Hello"\.$' <<<"$out")" = 2 ] || fail "both commands should store the change"
[ "$(prompts_in "$out")" = 2 ] ||
  fail "each of the two commands should ask for the password once (asked $(prompts_in "$out") times)"
[ "$(idle_seconds)" = 180 ] || fail "the second command's change should be stored"

note "The same command as $machine_user outside any login session"
if as_user "$machine_user" loginctl session-status --no-pager >/dev/null 2>&1; then
  fail "runuser from the root shell should not be in a login session"
fi
status=0
out=$(as_user "$machine_user" tolvernctl edit Hello --idle-seconds 240) || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "the command should be refused outside a login session"
grep -qx 'tolvernctl: nothing was stored: no administrator password could be asked for: polkit asks on a terminal only in a login session (a console, ssh or desktop login), and this one is not in one; run the command there, or as root (sudo)' <<<"$out" ||
  fail "the command should say in one line that nobody could ask for the password, and what to do"
! grep -qE 'authorize\[|GDBus|Error registering|refused' <<<"$out" ||
  fail "neither the helper's log line nor the agent's D-Bus error should reach the terminal"
[ "$(prompts_in "$out")" = 0 ] || fail "nothing should have asked for a password"
[ "$(idle_seconds)" = 180 ] || fail "the refused command should store nothing"
status=0
out=$(as_user "$machine_user" tolvernctl run Hello) || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "the run should not start outside a login session"
grep -q '^tolvernctl: the job did not run: no administrator password could be asked for' <<<"$out" ||
  fail "the run should say that nobody could ask for the password"
! grep -q 'Running job' <<<"$out" || fail "nothing should say the job runs before the authorization"

note "One process that asks twice (as the settings window does) is asked once"
status=0
out=$(in_session "$machine_user" sh -c 'ready=$(mktemp -u); mkfifo "$ready"
  pkttyagent --process $$ --fallback --notify-fd 3 3> "$ready" & agent=$!
  cat "$ready"; rm "$ready"  # the agent closes its end once it is registered
  pkcheck --action-id com.orvane.tolvern.admin --process $$ --allow-user-interaction &&
  pkcheck --action-id com.orvane.tolvern.admin --process $$ --allow-user-interaction
  status=$?; kill $agent 2>/dev/null; exit $status') || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "polkit should grant both checks of the one process"
[ "$(prompts_in "$out")" = 1 ] ||
  fail "polkit should keep the answer for the process that asked (asked $(prompts_in "$out") times)"
