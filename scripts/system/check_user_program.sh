#!/usr/bin/env bash
# Root runs no program an ordinary user could replace: a program in the
# user's home folder, or reached through a link there, is refused when a
# front-end stores it, and a job stored with one anyway (by hand, or by an
# earlier release) is not started: one line says why, the history says the
# job could not start, and the user's program never runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

home=$(in_machine getent passwd "$machine_user" | cut -d: -f6)
cleanup() {
  in_machine tolvernctl remove Planted >/dev/null 2>&1 || true
  in_machine rm -rf /tmp/user-program.ran /var/log/planted.log "$home/bin" "$home/hello-link" || true
}
trap cleanup EXIT

note "$machine_user's program, and a link to root's program, in $home"
as_user "$machine_user" sh -c \
  "mkdir -p '$home/bin' && printf '#!/bin/sh\necho ran as \$(id -u) >> /tmp/user-program.ran\n' > '$home/bin/prog' &&
   chmod 755 '$home/bin/prog' && ln -sf /usr/local/sbin/hello-tolvern '$home/hello-link'"

for program in "$home/bin/prog" "$home/hello-link"; do
  if step tolvernctl add --name Theirs --program "$program" --log /var/log/theirs.log; then
    fail "tolvernctl add stored a job whose program is $program"
  fi
  shows "is not root's alone to change: $home is owned by user" \
    "the refusal should say that the user may change $program"
done
must tolvernctl list
if grep -q '^Theirs ' <<<"$last_output"; then fail "a refused job was stored"; fi

note "a job planted in the store with the user's program, as an earlier release could store it"
in_machine /usr/bin/python3 - "$home/bin/prog" <<'PY'
import fcntl, glob, os, plistlib, sys, uuid
path = glob.glob('/Library/Preferences/ByHost/com.orvane.TolvernTool.*.plist')[0]
with open(path + '.lock', 'r+') as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    with open(path, 'rb') as f:
        d = plistlib.load(f)
    d['Scheduled Jobs'].append({'id': str(uuid.uuid4()).upper(), 'name': 'Planted',
                                'pathToScript': sys.argv[1], 'arguments': [],
                                'logFileName': '/var/log/planted.log', 'enabled': True,
                                'waitForIdle': False, 'runOnBattery': True,
                                'Schedule Type': 'Interval', 'Schedule Info': [1]})
    with open(path + '.new', 'wb') as f:
        plistlib.dump(d, f)
    os.chmod(path + '.new', 0o644)
    os.rename(path + '.new', path)
PY
mark=$(journal_mark)
step tolvernctl run Planted || true
must tolvernctl history --messages
shows 'Planted could not start' "the history should say that the planted job could not start"
in_machine test ! -e /tmp/user-program.ran || fail "the user's program ran: $(in_machine cat /tmp/user-program.ran)"
must journalctl -q --no-pager --cursor="$mark" -g 'Planted not started'
shows "its program $home/bin/prog is not root's alone to change" \
  "the journal should say why the planted job did not start"
