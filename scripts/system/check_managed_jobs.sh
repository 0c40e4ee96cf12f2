#!/usr/bin/env bash
# Jobs that configuration management drops into /etc/tolvern/jobs.d on a
# real machine: tolvernctl shows them as managed with their file and refuses
# to change them (the store stays byte for byte), the daemon runs them and
# keeps their run dates apart from the stored list, and a bad or planted
# file beside them is refused with one line in the journal and changes
# nothing else.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

folder=/etc/tolvern/jobs.d
store_sum() { in_machine sh -c 'sha256sum /Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist'; }
cleanup() {
  in_machine rm -rf /etc/tolvern /var/log/fleet-check.log /usr/local/sbin/fleet-check || true
}
trap cleanup EXIT

note "a job dropped in as configuration management does: a root-owned folder and file"
in_machine sh -c 'printf "#!/bin/sh\necho fleet check ran\n" > /usr/local/sbin/fleet-check &&
  chmod 755 /usr/local/sbin/fleet-check && rm -f /var/log/fleet-check.log'
must install -d -m 0755 "$folder"
in_machine sh -c "cat > $folder/fleet-check.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>id</key><string>FLEET-CHECK</string>
	<key>name</key><string>Fleet check</string>
	<key>pathToScript</key><string>/usr/local/sbin/fleet-check</string>
	<key>logFileName</key><string>/var/log/fleet-check.log</string>
	<key>Schedule Type</key><string>Interval</string>
	<key>Schedule Info</key><array><integer>1</integer></array>
	<key>enabled</key><true/>
	<key>waitForIdle</key><false/>
</dict>
</plist>
PLIST
# Beside it: a file that is no property list, and a link to the good one.
in_machine sh -c "echo 'not a job' > $folder/broken.plist && ln -s $folder/fleet-check.plist $folder/planted.plist"
mark=$(journal_mark)

must tolvernctl list
shows 'MANAGED BY$'
shows '^Fleet check .*/etc/tolvern/jobs\.d/fleet-check\.plist$'
must tolvernctl show "Fleet check"
shows '^Managed by: +/etc/tolvern/jobs\.d/fleet-check\.plist \(read-only here\)$'

note "every change of it is refused, and the store stays byte for byte"
before=$(store_sum)
for args in "edit|Fleet check|--enabled|no" "disable|Fleet check" "remove|FLEET-CHECK"; do
  IFS='|' read -r -a argv <<<"$args"
  status=0
  step tolvernctl "${argv[@]}" || status=$?
  [ "$status" -eq 2 ] || fail "tolvernctl ${argv[*]} should be refused (exit status 2), not $status"
  shows 'it is managed by /etc/tolvern/jobs\.d/fleet-check\.plist \(configuration management\) and can be changed only there'
done
[ "$(store_sum)" = "$before" ] || fail "a refused change of a managed job changed the store"

note "the daemon takes it when told the list changed, as an Ansible handler does, and runs it"
must dbus-send --system --print-reply --dest=com.orvane.Tolvern.Daemon /com/orvane/Tolvern/Daemon \
  com.orvane.Tolvern.Daemon.Reload
wait_for 30 "the daemon runs the managed job" grep -q "fleet check ran" /var/log/fleet-check.log
wait_for 10 "its run dates reach the store apart from the list" sh -c \
  "grep -q 'Managed job state' /Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist"
if in_machine sh -c "sed -n '/<key>Scheduled Jobs<\/key>/,/<key>[A-Z]/p' /Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist | grep -q FLEET-CHECK"; then
  fail "the managed job was stored in the job list"
fi
must tolvernctl show "Fleet check"
shows '^Last run: +[0-9]{4}-'

note "the bad and the planted file, each refused with one line"
last_output=$(journal_since "$mark" -u tolvernd -o cat -g "Not taking the managed jobs")
printf '%s\n' "$last_output"
shows 'Not taking the managed jobs of /etc/tolvern/jobs\.d/broken\.plist: it is not a property list'
shows 'Not taking the managed jobs of /etc/tolvern/jobs\.d/planted\.plist: it is a symbolic link'
[ "$(grep -c 'broken\.plist' <<<"$last_output")" -eq 1 ] ||
  fail "the daemon should refuse the bad file once, not $(grep -c 'broken\.plist' <<<"$last_output") times"
