#!/usr/bin/env bash
# A run cut short by the daemon's death: kill -9 of the daemon in the middle
# of a job's run. systemd ends the job's processes with it and starts the
# daemon again (Restart=on-failure); the new daemon records the run in the
# history as interrupted, once, and runs the job again in its first pass.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

main_pid() { in_machine systemctl show -p MainPID --value tolvernd.service; }
runs() { in_machine sh -c 'wc -l < /var/tmp/cut-tolvern.runs'; }

cleanup() {
  in_machine sh -c 'tolvernctl remove Cut
    rm -f /usr/local/sbin/cut-tolvern /var/log/cut-tolvern.log /var/tmp/cut-tolvern.runs' \
    >/dev/null 2>&1 || true
}
trap cleanup EXIT

note "a job whose first run takes 30 seconds and whose later runs end at once"
# A log file counts as a run: none is left from an earlier try.
cleanup
in_machine sh -c 'printf "%s\n" "#!/bin/sh" \
  "echo \$\$ >> /var/tmp/cut-tolvern.runs" "echo started" \
  "[ \"\$(wc -l < /var/tmp/cut-tolvern.runs)\" -gt 1 ] || sleep 30" "echo finished" \
  > /usr/local/sbin/cut-tolvern && chmod 755 /usr/local/sbin/cut-tolvern'
must cat /usr/local/sbin/cut-tolvern
must tolvernctl add --name Cut --program /usr/local/sbin/cut-tolvern --log /var/log/cut-tolvern.log \
  --wait-idle no --battery yes
wait_for 30 "the daemon starts Cut" grep -q started /var/log/cut-tolvern.log
first=$(in_machine head -1 /var/tmp/cut-tolvern.runs)
old=$(main_pid)
[ "${old:-0}" -gt 0 ] || fail "tolvernd.service has no main process"

note "the daemon killed in the middle of Cut's run"
must kill -9 "$old"
wait_for 20 "systemd starts the daemon again" sh -c \
  "pid=\$(systemctl show -p MainPID --value tolvernd.service); [ \"\$pid\" -gt 0 ] && [ \"\$pid\" -ne $old ]"
if in_machine kill -0 "$first" 2>/dev/null; then
  fail "the interrupted run's process $first should have ended with the daemon"
fi
new=$(main_pid)
wait_for 30 "the new daemon runs Cut again" sh -c \
  'tolvernctl history --messages | grep -qF "Cut completed"'
[ "$(runs)" -eq 2 ] || fail "Cut should have run twice, ran $(runs) times"
must cat /var/log/cut-tolvern.log
shows '^finished$' "the second run should have run to its end"

must tolvernctl history --messages
shows '  Cut was interrupted \(started [0-9-]+ [0-9:]+ [+-][0-9]{4}\)$' \
  "the history should say that the first run was interrupted"
[ "$(grep -c 'Cut was interrupted' <<<"$last_output")" = 1 ] ||
  fail "the interrupted run should be recorded once"
[ "$(grep -c 'Starting job Cut$' <<<"$last_output")" = 1 ] ||
  fail "only the second run's start should be in the history (the first one's was never stored)"
# Its lines about Cut, in order, without their dates.
about_cut=$(grep -E '  (Cut |Starting job Cut$)' <<<"$last_output" | sed 's/^.*  //; s/ (started .*)$//' |
  paste -sd'|')
[ "$about_cut" = "Cut was interrupted|Starting job Cut|Cut completed" ] ||
  fail "the history should hold the interruption, then the second run (holds: $about_cut)"

note "the journal: the interruption with its own message id, as a warning"
# (journalctl --after-cursor with matches skips the first entry that
# matches: the new daemon's process is matched instead.)
wait_for 10 "the new daemon's line reaches the journal" sh -c \
  "journalctl -q --no-pager _PID=$new MESSAGE_ID=666510f675cd4ec695c7a6ca5650de83 | grep -q ."
must journalctl -q --no-pager _PID="$new" MESSAGE_ID=666510f675cd4ec695c7a6ca5650de83 -o verbose \
  --output-fields=MESSAGE,PRIORITY,TOLVERN_JOB_NAME
shows 'MESSAGE=Cut was interrupted \(started '
shows 'PRIORITY=4'
shows 'TOLVERN_JOB_NAME=Cut'

note "the record of Cut's runs: the first interrupted, the second succeeded"
id=$(in_machine tolvernctl --json show Cut | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
must sh -c "grep -F '$id' /var/lib/tolvern/runs"
run_ids=$(grep '^start' <<<"$last_output" | cut -f2)
[ "$(wc -l <<<"$run_ids")" = 2 ] || fail "the journal should hold two runs of Cut"
results=$(for run in $run_ids; do in_machine grep "^end	$run	" /var/lib/tolvern/runs | cut -f4; done |
  paste -sd' ')
echo "how they ended: $results"
[ "$results" = "interrupted succeeded" ] || fail "Cut's runs should have ended interrupted, then succeeded"
