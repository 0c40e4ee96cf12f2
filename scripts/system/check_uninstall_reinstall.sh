#!/usr/bin/env bash
# The uninstaller removes the package dpkg installed, and the package can be
# installed again. UninstallTool is run as the uninstaller's window runs it:
# by an ordinary user that polkit lets administer (here "nobody", through a
# rule this check puts in place and takes away), with the form of the
# authorization on its standard input, so that it runs itself again as root
# through the authorize helper; authorizer_probe (from the build) plays the
# window, asking for the right as the window's authorizer does. The posts
# the window would follow are read from the bus.
#
# While another program holds dpkg's frontend lock nothing is removed and
# the last post names the holder; when the package's prerm cannot switch the
# service off (anacron parked), dpkg removes nothing and the last post gives
# prerm's reason. Then the removal: dpkg no longer lists the
# package, none of its files is left, the daemon is gone and anacron runs
# again, the job list is kept. apt-get install of the same package puts
# every file back with the same jobs, and the service is switched on again:
# the machine is left as the check found it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

trial=/var/lib/tolvern-trial
app=/usr/lib/tolvern/TolvernUninstaller.app
rule=/etc/polkit-1/rules.d/00-tolvern-uninstall-check.rules
monitor_log=/run/tolvern-uninstall-check.posts
holder_pid=/run/tolvern-uninstall-check.holder

# The probe from the build the package was made from.
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOLVERN_BUILD_DIR:-$(cd "$repo" && TOLVERN_BUILD_DIR_SAID=1 && source scripts/build_dir.sh && cd "$build" && pwd)}
probe=$build/bin/authorizer_probe
[ -x "$probe" ] || fail "no $probe: build the project first (scripts/build.sh)"

# The machine as the check found it, should a step fail half-way: the rule
# and the lock holder gone, the package installed and the service on.
deb=
cleanup() {
  local status=$?
  in_machine chmod 0755 /usr/libexec/tolvern/launchctl 2>/dev/null || true
  in_machine sh -c "for pid in $holder_pid $monitor_log.pid; do [ ! -s \$pid ] || kill \$(cat \$pid); done
    rm -f $rule $holder_pid $monitor_log $monitor_log.pid $trial/authorizer_probe" || true
  if [ "$status" -ne 0 ] && [ -n "$deb" ] && ! in_machine dpkg -s tolvern >/dev/null 2>&1; then
    echo "(putting the package back and the service on)"
    in_machine apt-get install -y -q --no-install-recommends "$deb" >/dev/null 2>&1 || true
    in_machine tolvernctl service on >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap cleanup EXIT

# The jobs, without their run dates (the daemon may run one meanwhile).
jobs() {
  in_machine tolvernctl --json list | python3 -c '
import json, sys
for job in json.load(sys.stdin):
    print(job["id"], job["name"], "|", job["schedule"], "|", job["command"], "|", job["enabled"])'
}

# Runs UninstallTool as the window does, with the window's arguments.
uninstall() {
  step runuser -u nobody -- "$trial/authorizer_probe" hand-form com.orvane.tolvern.toolrun \
    "$app/UninstallTool" -p "$app/Resources/uninstall.plist" \
    -s "$app/Resources/Tolvern.post_uninstall" < /dev/null
}

# The package's files that are its own (not the shared folders it puts
# things in): whatever dpkg lists that no other package does.
own_files() {
  in_machine sh -c 'dpkg-query -L tolvern | while IFS= read -r path; do
    [ -d "$path" ] && dpkg-query -S "$path" 2>/dev/null | grep -qv "^tolvern: " && continue
    echo "$path"
  done'
}

[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "the check starts with the service on, not $(unit_state tolvernd.service)"
version=$(in_machine dpkg-query -W -f '${Version}' tolvern)
for candidate in $(in_machine sh -c "ls $trial/tolvern_*.deb"); do
  [ "$(in_machine dpkg-deb -f "$candidate" Version)" = "$version" ] && deb=$candidate
done
[ -n "$deb" ] || fail "no package of the installed version $version in $trial"
jobs_before=$(jobs)
files=$(own_files)
note "The package's own files: $(wc -l <<<"$files"); the jobs:"
echo "$jobs_before"

in_machine sh -c 'cat > "$1" && chmod 755 "$1"' sh "$trial/authorizer_probe" < "$probe"
in_machine sh -c "cat > $rule" <<'EOF'
// For the uninstall check only: "nobody" plays the administrator at the window.
polkit.addRule(function(action, subject) {
  if (action.id == "com.orvane.tolvern.admin" && subject.user == "nobody") return polkit.Result.YES;
});
EOF
wait_for 20 "polkit takes the check's rule" runuser -u nobody -- sh -c \
  'exec pkcheck --action-id com.orvane.tolvern.admin --process $$'

note "While another program holds dpkg's lock, nothing is removed"
in_machine sh -c "python3 -c '
import fcntl, os, sys, time
lock = open(\"/var/lib/dpkg/lock-frontend\", \"r+\")
fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
open(sys.argv[1], \"w\").write(str(os.getpid()))
time.sleep(120)' $holder_pid > /dev/null 2>&1 &"
wait_for 20 "a process holds dpkg's frontend lock" test -s "$holder_pid"
holder=$(in_machine cat "$holder_pid")
status=0
uninstall || status=$?
[ "$status" -eq 1 ] || fail "UninstallTool should end with status 1 while dpkg is locked, not $status"
shows "^[-0-9 :.]+ UninstallTool\[[0-9:]+\] UninstallTool: 100% Another program is installing or removing software \(python3, process $holder\), so the package database is locked\. Nothing was removed: try again once it has finished$"
must dpkg-query -W -f '${db:Status-Status}\n' tolvern
shows '^installed$'
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "the service should still be on, is $(unit_state tolvernd.service)"
missing=$(in_machine sh -c 'while IFS= read -r f; do [ -e "$f" ] || echo "$f"; done' <<<"$files")
[ -z "$missing" ] || fail "files went while dpkg was locked: $missing"
echo "(the package is installed, the service on, every file there)"
in_machine sh -c "kill \$(cat $holder_pid); rm -f $holder_pid"

note "When the package's prerm cannot switch the service off, dpkg removes nothing"
# The service switch made unusable, while anacron is parked: a purge would
# take the record of how to bring anacron back.
in_machine chmod 0 /usr/libexec/tolvern/launchctl
status=0
uninstall || status=$?
in_machine chmod 0755 /usr/libexec/tolvern/launchctl
[ "$status" -eq 1 ] || fail "UninstallTool should end with status 1 when the purge fails, not $status"
shows "UninstallTool: 100% dpkg could not remove the package: tolvern: the service could not be switched off, and anacron is still parked .*\. Nothing was removed$"
must dpkg-query -W -f '${db:Status-Status}\n' tolvern
shows '^installed$'
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "the service should still be on, is $(unit_state tolvernd.service)"
missing=$(in_machine sh -c 'while IFS= read -r f; do [ -e "$f" ] || echo "$f"; done' <<<"$files")
[ -z "$missing" ] || fail "files went in the failed purge: $missing"
in_machine test -e /var/lib/tolvern/parked.plist || fail "the record of anacron's parking should stay"
echo "(the package is installed, the service on, every file there, anacron's record kept)"

note "The uninstall as the window runs it, the window's posts read from the bus"
in_machine sh -c "dbus-monitor --system 'type=signal,interface=com.orvane.Tolvern.Notifications' \
  > $monitor_log 2>&1 & echo \$! > $monitor_log.pid"
wait_for 10 "the bus monitor runs" test -s "$monitor_log"
uninstall || fail "UninstallTool failed"
sleep 0.5
posts=$(in_machine sh -c "kill \$(cat $monitor_log.pid); rm -f $monitor_log.pid
  sed -n '/<key>Message<\\/key>/{n;s/^[[:space:]]*<string>//;s/<\\/string>\$//;p}' $monitor_log")
note "What the window shows, post by post"
echo "$posts"
grep -qx 'Removing tolvern (.*) \.\.\.' <<<"$posts" || fail "the posts should follow dpkg's lines"
[ "$(tail -1 <<<"$posts")" = "Tolvern has been removed, and dpkg has purged its package. Your job list, history and logs are kept" ] ||
  fail "the last post should say the package was purged and the jobs kept"

step dpkg -s tolvern && fail "dpkg -s tolvern should fail once the package is purged"
shows "^dpkg-query: package 'tolvern' is not installed and no information is available$"
left=$(in_machine sh -c 'while IFS= read -r f; do [ ! -e "$f" ] || echo "$f"; done' <<<"$files")
[ -z "$left" ] || fail "files of the package left after the uninstall: $left"
in_machine sh -c '! ls /var/lib/dpkg/info/tolvern.* 2>/dev/null' || fail "dpkg's records of the package are left"
in_machine sh -c '! pgrep -x TolvernTool' >/dev/null || fail "TolvernTool still runs"
step systemctl cat tolvernd.service && fail "tolvernd.service should be gone"
[ "$(unit_state anacron.timer)" = "enabled active" ] ||
  fail "anacron.timer should run again, is $(unit_state anacron.timer)"
[ "$(in_machine systemctl is-enabled anacron.service)" = enabled ] || fail "anacron.service should be enabled again"
in_machine test -e /etc/cron.d/anacron || fail "/etc/cron.d/anacron should be back"
must sh -c 'ls /Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist'
echo "(purged: no file of the package left, its records gone, the daemon stopped, anacron back on, the job list kept)"

note "Installing the same package again"
must apt-get install -y -q --no-install-recommends "$deb"
must dpkg-query -W -f '${Package} ${Version} ${db:Status-Status}\n' tolvern
shows "^tolvern $version installed$"
missing=$(in_machine sh -c 'while IFS= read -r f; do [ -e "$f" ] || echo "$f"; done' <<<"$files")
[ -z "$missing" ] || fail "files missing after the new install: $missing"
must stat -c '%A %U %n' /usr/sbin/TolvernTool
shows '^-rws--x--x root /usr/sbin/TolvernTool$'
jobs_after=$(jobs)
if [ "$jobs_after" != "$jobs_before" ]; then
  diff <(echo "$jobs_before") <(echo "$jobs_after") || true
  fail "the jobs should come back as they were (above: before <, after >)"
fi
echo "(every file of the package back, the same $(wc -l <<<"$jobs_after") jobs)"

must tolvernctl service on
shows '^The Tolvern service is on\.$'
wait_for 20 "tolvernd.service active after service on" systemctl is-active --quiet tolvernd.service
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "tolvernd.service should be enabled and active, is $(unit_state tolvernd.service)"
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should be parked again, is $(unit_state anacron.timer)"
must tolvernctl status
shows '^Daemon: +running$'
