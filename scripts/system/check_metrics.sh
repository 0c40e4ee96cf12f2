#!/usr/bin/env bash
# The run metrics for Prometheus' node exporter on a real machine: with the
# node exporter's textfile folder in place (as Debian's package makes it),
# the daemon writes tolvern.prom there after a run, root's and readable by
# all; promtool and python3-prometheus-client (this host's, from the set-up)
# take it, and it shows the run as the journal's end entry tells it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

folder=/var/lib/prometheus/node-exporter
file=$folder/tolvern.prom
work=$(mktemp -d)
cleanup() {
  in_machine tolvernctl remove "Metered job" >/dev/null 2>&1 || true
  in_machine rm -rf /var/lib/prometheus /var/log/metered.log || true
  rm -rf "$work"
}
trap cleanup EXIT
promtool=$(command -v promtool || echo /var/cache/tolvern-tools/promtool)
[ -x "$promtool" ] || fail "no promtool on this host: run scripts/setup.sh"

note "the node exporter's folder, root's as its package makes it"
in_machine rm -rf /var/lib/prometheus
must install -d -m 0755 "$folder"
in_machine tolvernctl remove "Metered job" >/dev/null 2>&1 || true
in_machine rm -f /var/log/metered.log

note "a job added as due runs in the daemon at once"
must tolvernctl add --name "Metered job" --program /bin/true --log /var/log/metered.log --wait-idle no
id=$(sed -n 's/^Added job "Metered job" (\(.*\)), .*/\1/p' <<<"$last_output")
[ -n "$id" ] || fail "tolvernctl add named no id"
wait_for 30 "the daemon writes the job's last run to $file" sh -c \
  "grep -q 'tolvern_job_last_run_success{job_id=\"$id\",job_name=\"Metered job\"} 1' $file"
must stat -c '%U %a' "$file"
shows '^root 644$' "the metrics file should be root's and readable by all (0644)"
must ls -A "$folder"
[ "$(wc -l <<<"$last_output")" -eq 1 ] || fail "the folder should hold the metrics file alone, no temporary file"
must cat "$file"
in_machine cat "$file" > "$work/tolvern.prom"

note "promtool check metrics"
"$promtool" check metrics < "$work/tolvern.prom" || fail "promtool refuses the metrics file"
echo "promtool: no problems"

note "python3-prometheus-client's parser, and the run as the journal tells it"
in_machine journalctl -q --no-pager -u tolvernd TOLVERN_JOB="$id" -o json > "$work/job.json"
/usr/bin/python3 - "$work/tolvern.prom" "$work/job.json" "$id" <<'PY' || fail "the metrics do not show the run as the journal does"
import json, sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding="utf-8").read()
job = sys.argv[3]
samples = {}
for family in text_string_to_metric_families(text):
    for s in family.samples:
        if s.labels.get("job_id") == job:
            samples[s.name + (":" + s.labels["result"] if "result" in s.labels else "")] = s.value
for name in sorted(samples):
    print("%s = %r" % (name, samples[name]))
ends = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
ends = [e for e in ends if "TOLVERN_RESULT" in e]
problems = []
if len(ends) != 1:
    problems.append("%d end entries in the journal" % len(ends))
else:
    e = ends[0]
    print("the journal's end entry: TOLVERN_RESULT=%s TOLVERN_DURATION_SEC=%s" % (e["TOLVERN_RESULT"], e["TOLVERN_DURATION_SEC"]))
    if samples.get("tolvern_job_last_run_result:" + e["TOLVERN_RESULT"]) != 1:
        problems.append("no result %s" % e["TOLVERN_RESULT"])
    if abs(samples.get("tolvern_job_last_run_duration_seconds", -1) - float(e["TOLVERN_DURATION_SEC"])) > 0.002:
        problems.append("the duration differs from the journal's")
want = {"tolvern_job_enabled": 1, "tolvern_job_last_run_success": 1, "tolvern_job_last_run_exit_status": 0,
        "tolvern_job_last_run_paused_seconds": 0}
problems += ["%s is %r" % (k, samples.get(k)) for k, v in want.items() if samples.get(k) != v]
start, end = samples.get("tolvern_job_last_run_start_timestamp_seconds"), samples.get("tolvern_job_last_run_end_timestamp_seconds")
if not (start and end and start <= end):
    problems.append("start %r, end %r" % (start, end))
for p in problems:
    print("PROBLEM:", p)
sys.exit(1 if problems else 0)
PY

must tolvernctl remove "Metered job"
