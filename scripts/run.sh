#!/usr/bin/env bash
# Builds the product and runs its main job, a pass over every due job of the
# built-in job list (TolvernTool -X), inside a temporary root so the real
# system is left alone: the built-in jobs' maintenance folders and log files
# resolve inside that root, where this script puts a small maintenance
# script into each folder. Then it shows the same jobs under the daemon, in
# a second temporary root: TolvernTool started with parent process 1 (as
# systemd starts it), its first pass, and its stop on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
bash scripts/setup.sh
bash scripts/build.sh

# A temporary root with the built-in jobs' folders, each holding a small
# maintenance script.
make_root() {
  local r=$1
  chmod 755 "$r"
  mkdir -p "$r/etc" "$r/var/run" "$r/var/log" "$r/run/tolvern-test"
  cp /etc/machine-id "$r/etc/machine-id" 2>/dev/null ||
    echo 0123456789abcdef0123456789abcdef >"$r/etc/machine-id"
  for period in daily weekly monthly; do
    mkdir -p "$r/etc/cron.$period"
    printf '#!/bin/sh\necho "%s maintenance ran at $(date)"\n' "$period" >"$r/etc/cron.$period/example"
    chmod 755 "$r/etc/cron.$period/example"
  done
  # The built-in Perl jobs' scripts, and the Unix jobs' program, where the
  # package puts them; anacron's timestamps beside them.
  local scripts="$r/Library/Application Support/Tolvern/macosx"
  mkdir -p "$scripts"
  install -m 0755 jobs/scripts/fixperms.pl jobs/scripts/localclean.pl "$scripts/"
  install -D -m 0755 "$build/bin/periodic" "$r/usr/libexec/tolvern/periodic"
  mkdir -p "$r/var/spool/anacron"
  # The built-in jobs wait for an idle user: report an hour of idleness.
  echo 3600000 >"$r/run/tolvern-test/idle-ms"
}

root=$(mktemp -d /tmp/tolvern-demo.XXXXXX)
droot=$(mktemp -d /tmp/tolvern-daemon-demo.XXXXXX)
bus_pid=
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$root" "$droot"
}
trap cleanup EXIT
make_root "$root"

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

# The daemon: process 2 of a fresh pid namespace whose process 1 stands in
# for the service manager, on a private system bus of its own.
make_root "$droot"
cat >"$droot/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$droot/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="signal"/><allow receive_type="signal"/>
<allow send_type="method_call"/><allow receive_type="method_call"/>
<allow send_requested_reply="true" send_type="method_return"/><allow receive_type="method_return"/>
<allow send_requested_reply="true" send_type="error"/><allow receive_type="error"/>
</policy></busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$droot/bus.conf" --fork --print-pid 2>/dev/null) || bus_pid=
echo "== TolvernTool as the daemon (parent process 1) in the temporary root $droot"
TOLVERN_ROOT=$droot DBUS_SYSTEM_BUS_ADDRESS=unix:path=$droot/bus \
  unshare --pid --fork --kill-child --mount-proc "$build/bin/pid1_launcher" "$build/bin/TolvernTool" \
  </dev/null >"$droot/daemon.log" 2>&1 &
namespace=$!
daemon=
for _ in $(seq 100); do
  pid1=$(pgrep -P "$namespace" | head -n 1 || true)
  if [ -n "$pid1" ]; then daemon=$(pgrep -x -P "$pid1" TolvernTool | head -n 1 || true); fi
  [ -n "$daemon" ] && break
  sleep 0.1
done
# The first pass is over once the daemon has started jobs and none has run
# for a second.
quiet=0
for _ in $(seq 300); do
  [ -n "$daemon" ] || break
  if grep -q "Running job" "$droot/daemon.log" && ! pgrep -P "$daemon" >/dev/null; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 5 ] && break
  else
    quiet=0
  fi
  sleep 0.2
done
daemon_status=0
if [ -n "$daemon" ]; then
  kill -TERM "$daemon"
  wait "$namespace" || daemon_status=$?
else
  echo "the daemon did not start" >&2
  daemon_status=1
fi
cat "$droot/daemon.log"
echo "== the daemon's exit status $daemon_status"
if [ "$status" -eq 0 ]; then status=$daemon_status; fi
exit "$status"
