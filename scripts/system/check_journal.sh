#!/usr/bin/env bash
# The daemon's lines in the journal, with nobody logged in: each line once
# (sent to the journal itself, neither through syslog nor with the standard
# error prefix), a job's lines found by its id with its name, priorities set
# (a failed job's line is a warning), each kind of event found by its message
# id, a run's end one entry with its result and duration; the idle time unknown to logind is logged once, in logind's words, and
# tolvernctl shows none of the probes' failure lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# The probes' texts of the status report, which only -c may write.
mac_names='IOMasterPort|IOServiceMatching|IOServiceGetMatchingServices|Nothing in iterator|Property lookup failure'
job_failed_id=7b97974c2a774264897499f62006846c
run_ended_badly_id=9a9a3b084d9a4c0b962804cbe272e7c4
daemon_started_id=7bda51698d2049fea63d3e76cd8d7fec
daemon_not_started_id=132274d9a9f44523bb0e74ca73f38f22
work=$(mktemp -d)
# The failing job's program and log go whatever the check's outcome, so the
# purge that follows finds the machine as it was.
trap 'rm -rf "$work"; in_machine rm -f /usr/local/sbin/fail-tolvern /var/log/fail-tolvern.log || true' EXIT

note "nobody is logged in"
must loginctl list-sessions --no-legend
[ -z "$last_output" ] || fail "a logind session is open; this check needs a machine nobody is logged in to"

note "a job that fails, run by the daemon"
in_machine sh -c 'printf "#!/bin/sh\necho failing on purpose\nexit 3\n" > /usr/local/sbin/fail-tolvern &&
  chmod 755 /usr/local/sbin/fail-tolvern'
# journalctl --after-cursor together with matches skips the first entry
# that matches: the mark is read back whole, and matched here.
# A log file counts as a run: none is left from an earlier try.
in_machine tolvernctl remove "Failing job" >/dev/null 2>&1 || true
in_machine rm -f /var/log/fail-tolvern.log
mark=$(journal_mark)
# Added while the daemon is stopped, the job runs in the new daemon's first
# pass.
must systemctl stop tolvernd
must tolvernctl add --name "Failing job" --program /usr/local/sbin/fail-tolvern \
  --log /var/log/fail-tolvern.log --wait-idle no
id=$(sed -n 's/^Added job "Failing job" (\(.*\)), .*/\1/p' <<<"$last_output")
[ -n "$id" ] || fail "tolvernctl add named no id"
must systemctl start tolvernd
daemon=$(in_machine systemctl show -p MainPID --value tolvernd.service)
[ "${daemon:-0}" -gt 0 ] || fail "tolvernd.service has no main process"
wait_for 30 "the daemon runs the job and logs its failure" sh -c \
  "journalctl -q --no-pager _PID=$daemon TOLVERN_JOB=$id MESSAGE_ID=$job_failed_id | grep -q ."

must journalctl -q --no-pager _PID="$daemon"
must journalctl -q --no-pager -u tolvernd TOLVERN_JOB="$id"
must journalctl -q --no-pager -u tolvernd TOLVERN_JOB="$id" -o verbose \
  --output-fields=MESSAGE,PRIORITY,MESSAGE_ID,TOLVERN_JOB,TOLVERN_JOB_NAME,SYSLOG_IDENTIFIER,_TRANSPORT
must journalctl -q --no-pager _PID="$daemon" -p warning
shows "Failing job failed with exit status 3$" "the failed job's line should be a warning"
must journalctl -q --no-pager _PID="$daemon" MESSAGE_ID=$daemon_started_id
shows "Starting Tolvern daemon$"
note "the run's end found by the message id of a run that did not end well"
must journalctl -q --no-pager -u tolvernd MESSAGE_ID=$run_ended_badly_id TOLVERN_JOB="$id" TOLVERN_RESULT=failed
shows "Failing job completed$"

journal_since "$mark" -o json > "$work/since.json"
in_machine journalctl -q --no-pager -u tolvernd TOLVERN_JOB="$id" -o json > "$work/job.json"
note "what the journal holds, entry by entry"
python3 - "$work/since.json" "$work/job.json" "$id" "$daemon" <<'EOF' || fail "the journal's entries are not as they should be"
import collections, json, re, sys

def entries(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]

since, job, job_id, daemon = entries(sys.argv[1]), entries(sys.argv[2]), sys.argv[3], sys.argv[4]
problems = []
ours = [e for e in since
        if e.get("_SYSTEMD_UNIT") == "tolvernd.service" and e.get("SYSLOG_IDENTIFIER") == "TolvernTool"]
prefix = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} TolvernTool\[")
for e in ours:
    if e.get("_PID") == daemon and e.get("_TRANSPORT") != "journal":
        problems.append("sent through %s: %r" % (e.get("_TRANSPORT"), e.get("MESSAGE")))
    if prefix.match(str(e.get("MESSAGE", ""))):
        problems.append("with the standard error prefix: %r" % e["MESSAGE"])
    if "PRIORITY" not in e:
        problems.append("without a priority: %r" % e.get("MESSAGE"))
counts = collections.Counter((e.get("_PID"), e.get("MESSAGE")) for e in ours)
problems += ["%d times: %r" % (n, m) for (pid, m), n in counts.items() if n > 1]
print("%d lines of TolvernTool, %d of them the daemon's (process %s), each once: %s"
      % (len(ours), sum(e.get("_PID") == daemon for e in ours), daemon,
         "no" if any(n > 1 for n in counts.values()) else "yes"))

want = [("Starting job Failing job", "6", "1bfb0c2c11434d729ca174ce4261e137"),
        ("Running job Failing job", "6", None),
        ("Failing job completed", "6", "9a9a3b084d9a4c0b962804cbe272e7c4"),
        ("Failing job failed with exit status 3", "4", "7b97974c2a774264897499f62006846c")]
got = [(e.get("MESSAGE"), e.get("PRIORITY"), e.get("MESSAGE_ID")) for e in job]
for line in got:
    print("TOLVERN_JOB=%s: %r PRIORITY=%s MESSAGE_ID=%s" % (job_id, line[0], line[1], line[2]))
if got != want:
    problems.append("the job's lines are %r, not %r" % (got, want))
problems += ["TOLVERN_JOB_NAME is %r in %r" % (e.get("TOLVERN_JOB_NAME"), e.get("MESSAGE"))
             for e in job if e.get("TOLVERN_JOB_NAME") != "Failing job"]
ends = [e for e in job if "TOLVERN_RESULT" in e]
for e in ends:
    print("the end entry: " + " ".join("%s=%s" % (k, e.get(k)) for k in (
        "MESSAGE_ID", "TOLVERN_RUN", "TOLVERN_RESULT", "TOLVERN_EXIT_STATUS", "TOLVERN_DURATION_SEC",
        "TOLVERN_PAUSED_SEC")))
if len(ends) != 1 or ends[0].get("MESSAGE") != "Failing job completed":
    problems.append("the run's end is not one entry, the end line: %r" % [e.get("MESSAGE") for e in ends])
else:
    end = ends[0]
    if (end.get("TOLVERN_RESULT"), end.get("TOLVERN_EXIT_STATUS")) != ("failed", "3"):
        problems.append("the end entry says %r, %r" % (end.get("TOLVERN_RESULT"), end.get("TOLVERN_EXIT_STATUS")))
    if not re.fullmatch(r"[0-9a-f]{16}", str(end.get("TOLVERN_RUN"))):
        problems.append("the end entry's run id is %r" % end.get("TOLVERN_RUN"))
    for k in ("TOLVERN_DURATION_SEC", "TOLVERN_PAUSED_SEC"):
        if not re.fullmatch(r"[0-9]+\.[0-9]{3}", str(end.get(k))):
            problems.append("%s is %r" % (k, end.get(k)))

idle = collections.Counter(e["MESSAGE"] for e in ours
                           if e.get("_PID") == daemon and str(e.get("MESSAGE", "")).startswith("Idle time unknown"))
for message, n in idle.items():
    print("%d time(s): %s" % (n, message))
    if n > 1:
        problems.append("the idle probe's failure logged %d times: %r" % (n, message))
for p in problems:
    print("PROBLEM:", p)
sys.exit(1 if problems else 0)
EOF

note "a second daemon refuses to start: an error, with its message id"
unit=tolvernd-second-$$
mark=$(journal_mark)
step systemd-run --wait --collect --quiet --unit="$unit" /usr/sbin/TolvernTool || true
# Found by its message id rather than by its unit: journald names the unit
# of an entry by the sender's control group, which it may no longer find
# for a process that ended at once.
wait_for 10 "the second daemon's refusal in the journal" \
  journalctl -q --no-pager --cursor="$mark" -p err MESSAGE_ID=$daemon_not_started_id -g "Not starting"
must journalctl -q --no-pager --cursor="$mark" -p err MESSAGE_ID=$daemon_not_started_id
shows "Not starting: another Tolvern daemon \(process $daemon\) holds the PID file /(var/)?run/tolvernd\.pid$"
[ "$(in_machine systemctl show -p MainPID --value tolvernd.service)" = "$daemon" ] ||
  fail "the daemon changed when a second one was refused"

note "the probe's failure in logind's words, and no name of the other system's probes"
must journalctl -q --no-pager -b -u tolvernd -g "Idle time unknown"
shows "Idle time unknown: no logind session gives an idle hint \(IdleSinceHint\): nobody is logged in"
if in_machine journalctl -q --no-pager -b -u tolvernd | grep -E "$mac_names"; then
  fail "the daemon's journal names the other system's probes"
fi

note "tolvernctl shows the idle time as unknown in words, and no probe line"
must tolvernctl status
shows '^Idle: +unknown \(no logind session gives an idle hint \(IdleSinceHint\): nobody is logged in\)$'
for command in "tolvernctl status" "tolvernctl --json status" "tolvernctl report" "tolvernctl --json report" \
  "tolvernctl list"; do
  # shellcheck disable=SC2086
  output=$(in_machine $command 2>&1) || fail "$command failed"
  if grep -E "$mac_names|Idle time unknown|Power source unknown" <<<"$output"; then
    fail "$command shows a probe's failure line"
  fi
done
must tolvernctl --json report
shows '"Idle time in ms: -1"'

must tolvernctl remove "Failing job"
in_machine rm -f /usr/local/sbin/fail-tolvern /var/log/fail-tolvern.log
