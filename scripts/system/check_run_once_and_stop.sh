#!/usr/bin/env bash
# A job the daemon runs, on the real service:
# - tolvernctl list and show tell that it runs, by the daemon;
# - tolvernctl run of it is refused and starts nothing: the daemon's run
#   goes on alone;
# - an ordinary user can neither stop it (no administrator's password) nor
#   ask for a stop behind tolvernctl's back;
# - root's tolvernctl stop ends it, with the whole tree of processes it
#   started; the history says it was stopped, the run journal records the
#   run as stopped;
# - the service goes on in the same process and runs the next job.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
# (The pattern does not match the shells that look for it.)
tree_pids() { in_machine pgrep -f 'sleep 61[1]' || true; }

cleanup() {
  in_machine sh -c 'for job in Tree Next; do tolvernctl remove "$job"; done
    pkill -f "sleep 61[1]"
    rm -f /usr/local/sbin/tree-tolvern /var/log/tree-tolvern.log /var/log/next-tolvern.log' \
    >/dev/null 2>&1 || true
}
trap cleanup EXIT

note "a job whose program starts a tree of its own runs in the daemon"
in_machine sh -c 'cat > /usr/local/sbin/tree-tolvern <<"EOF"
#!/bin/sh
echo "tree started"
sleep 611 &
sh -c "sleep 611 & wait" &
wait
echo "tree finished"
EOF
chmod 755 /usr/local/sbin/tree-tolvern'
daemon=$(main_pid)
[ "${daemon:-0}" -gt 0 ] || fail "tolvernd.service has no main process"
must tolvernctl add --name Tree --program /usr/local/sbin/tree-tolvern --log /var/log/tree-tolvern.log \
  --wait-idle no --battery yes
wait_for 60 "the daemon starts Tree" sh -c '[ "$(pgrep -cf "sleep 61[1]")" -ge 2 ]'
tree=$(tree_pids)
echo "(the tree's sleeps: $(echo $tree))"

must tolvernctl list
shows '^Tree .* running$' "list should show Tree as running"
must tolvernctl show Tree
shows '^State: +running, started .* by the daemon$' "show should tell that the daemon runs Tree"

note "running it again is refused, and nothing more starts"
if step tolvernctl run Tree; then fail "tolvernctl run of a running job should fail"; fi
shows 'tolvernctl: job "Tree" is already running \(running, started .* by the daemon\): it is not started again'
[ "$(in_machine grep -c 'tree started' /var/log/tree-tolvern.log)" = 1 ] ||
  fail "the log shows another start of Tree"
[ "$(tree_pids)" = "$tree" ] || fail "the tree changed while the second run was refused"

note "an ordinary user cannot stop it"
if as_user "$machine_user" tolvernctl --no-ask stop Tree; then
  fail "an ordinary user's stop without a password went through"
fi
if as_user "$machine_user" sh -c 'echo 0 > /run/tolvern/stop/0000000000000001' 2>/dev/null; then
  fail "an ordinary user could write a stop request"
fi
[ "$(tree_pids)" = "$tree" ] || fail "the tree changed after an ordinary user's stop"

note "root stops it"
must tolvernctl stop Tree
shows '^Job "Tree" was stopped\.$'
wait_for 10 "every process of the tree ends" sh -c '! pgrep -f "sleep 61[1]"'
in_machine grep -q 'tree finished' /var/log/tree-tolvern.log && fail "Tree's script went on to its end"
must tolvernctl history --messages
shows ' Tree completed$'
shows ' Tree was stopped$' "the history should say that Tree was stopped"
if grep -q 'Tree was killed by signal' <<<"$last_output"; then
  fail "a stop asked for is recorded as a kill"
fi
must tolvernctl history
shows ' Tree +stopped \(SIGTERM\)$' "the run should show as stopped"
must sh -c 'grep -P "^end\t" /var/lib/tolvern/runs | tail -1'
shows $'\tstopped\t' "the run journal's last end should be a stop"
must tolvernctl show Tree
shows '^State: +not running$'

note "the service goes on"
[ "$(main_pid)" = "$daemon" ] || fail "the daemon's process changed (was $daemon, now $(main_pid))"
must tolvernctl add --name Next --program /bin/true --log /var/log/next-tolvern.log --wait-idle no \
  --battery yes
wait_for 60 "the daemon runs the next job" sh -c 'tolvernctl history --messages | grep -q "Next completed"'
in_machine systemctl is-active --quiet tolvernd.service || fail "tolvernd.service is no longer active"
must journalctl -q --no-pager -u tolvernd.service -g 'Stopping job Tree'
shows 'Stopping job Tree, as user 0 asked'
