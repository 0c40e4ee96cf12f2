#!/usr/bin/env bash
# Builds the product and runs its main job, a pass over every due job of the
# built-in job list (TolvernTool -X), inside a temporary root so the real
# system is left alone: the built-in jobs' maintenance folders and log files
# resolve inside that root, where this script puts a small maintenance
# script into each folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${TOLVERN_BUILD_DIR:-build}

root=$(mktemp -d /tmp/tolvern-demo.XXXXXX)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"
mkdir -p "$root/etc" "$root/var/run" "$root/var/log" "$root/run/tolvern-test"
cp /etc/machine-id "$root/etc/machine-id" 2>/dev/null ||
  echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"
for period in daily weekly monthly; do
  mkdir -p "$root/etc/cron.$period"
  printf '#!/bin/sh\necho "%s maintenance ran at $(date)"\n' "$period" >"$root/etc/cron.$period/example"
  chmod 755 "$root/etc/cron.$period/example"
done
# The built-in jobs wait for an idle user: report an hour of idleness.
echo 3600000 >"$root/run/tolvern-test/idle-ms"

echo "== TolvernTool -X in the temporary root $root"
status=0
TOLVERN_ROOT=$root "$build/bin/TolvernTool" -X </dev/null || status=$?
echo "== exit status $status"

prefs=$(ls "$root"/Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist 2>/dev/null | head -n 1)
if [ -n "$prefs" ]; then
  echo "== job history"
  /usr/bin/python3 - "$prefs" <<'PY'
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    prefs = plistlib.load(f)
for entry in prefs.get("Job History", []):
    print(entry["Date"], entry["Message"])
for job in prefs.get("Scheduled Jobs", []):
    print(f'{job.get("name")}: last run {job.get("lastRunStartDate")} .. {job.get("lastRunEndDate")}')
PY
fi
for log in "$root"/var/log/*.out; do
  [ -f "$log" ] || continue
  echo "== ${log#"$root"}"
  cat "$log"
done
exit "$status"
