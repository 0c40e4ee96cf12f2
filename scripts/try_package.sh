#!/usr/bin/env bash
# Tries the Debian package as a new user would, in a throw-away root: an
# overlay over this machine's / in a private mount namespace, so every change
# lands in a temporary directory and the real system is never touched. There
# it follows the README's walk-through (install, list, add a job, run it,
# history, service on, report), purges the package and lists anything the
# purge left behind: anything that is not as it was before the install.
# Run as root:
#   scripts/try_package.sh [--with OTHER.deb]... [PACKAGE.deb]
# --with installs OTHER.deb in the throw-away root first, as part of the
# machine as it was (anacron, say, whose files the package parks and gives
# back). Exit status 0 when every step worked and nothing was left; 77 when
# this machine cannot make the throw-away root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try_package.sh: run as root" >&2
  exit 1
fi
with=()
while [ "${1:-}" = --with ]; do
  with+=("$(readlink -f "$2")")
  shift 2
done
deb=${1:-$(bash scripts/package.sh | tail -1)}
deb=$(readlink -f "$deb")
work=$(mktemp -d /tmp/tolvern-trial.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root" "$work/with"
for other in "${with[@]}"; do cp "$other" "$work/with/"; done
if ! unshare --mount sh -c "mount -t overlay overlay -o lowerdir=/,upperdir=$work/upper,workdir=$work/work $work/root" 2>/dev/null; then
  echo "try_package.sh: no overlay file system here; nothing tried" >&2
  exit 77
fi

# What a new user types, as root (sudo) on a fresh machine (the README's
# steps; recommended packages are left out so that nothing is downloaded).
cat > "$work/walkthrough.sh" <<'WALK'
set -eu
step() { printf '\n$ %s\n' "$*"; "$@"; }
step apt-get install -y -q --no-install-recommends /tmp/tolvern.deb
step tolvernctl list
[ "$(tolvernctl --json list | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 5 ]
printf '#!/bin/sh\necho "Hello from Tolvern, $(date +%%F)"\n' > /usr/local/sbin/hello-tolvern
chmod 755 /usr/local/sbin/hello-tolvern
step tolvernctl add --name Hello --program /usr/local/sbin/hello-tolvern --log /var/log/hello-tolvern.log
step tolvernctl run Hello
step tolvernctl history
tolvernctl history | grep -q '  Hello  succeeded$'
step tolvernctl history --messages
tolvernctl history --messages | grep -q 'Starting job Hello'
tolvernctl history --messages | grep -q 'Hello completed'
step tolvernctl service on
# Without a running systemd the switch is recorded and the unit enabled for the next boot.
[ -L /etc/systemd/system/multi-user.target.wants/tolvernd.service ]
python3 -c 'import plistlib; assert plistlib.load(open("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist", "rb"))["Disabled"] is False'
step tolvernctl status
step tolvernctl report
step apt-get purge -y -q tolvern
rm -f /usr/local/sbin/hello-tolvern /var/log/hello-tolvern.log
WALK

inner() {
  set -e
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
  mount --rbind /dev "$work/root/dev"
  mount -t proc proc "$work/root/proc"
  mount -t tmpfs tmpfs "$work/root/run"
  mount -t tmpfs tmpfs "$work/root/tmp"
  cp "$deb" "$work/root/tmp/tolvern.deb"
  cp "$work/walkthrough.sh" "$work/root/tmp/walkthrough.sh"
  # The packages the machine has before the install (--with), and what the
  # throw-away root holds then: what the purge must give back.
  if [ -n "$(ls "$work/with")" ]; then
    mkdir -p "$work/root/tmp/with"
    cp "$work/with/"*.deb "$work/root/tmp/with/"
    chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/sh -c 'dpkg -i /tmp/with/*.deb' > "$work/with.log" 2>&1 || { cat "$work/with.log"; return 1; }
    rm -rf "$work/root/tmp/with"
    echo "(installed before the walk-through: $(cd "$work/with" && echo *.deb))"
  fi
  cp -a "$work/upper" "$work/before"
  # The machine's system bus, inside the throw-away root.
  mkdir -p "$work/root/run/dbus"
  chroot "$work/root" dbus-daemon --system --fork --nopidfile
  chroot "$work/root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb /bin/sh /tmp/walkthrough.sh
}
export work deb
export -f inner
status=0
unshare --mount --pid --fork bash -c inner || status=$?

echo
# The entry at $1 (a path below a root) in words: its kind, mode, owner and
# content (a file's checksum, a link's target); "none" when there is none
# and "removed" for an overlay's whiteout (a character device 0:0).
state_of() {
  local at=$1
  if [ ! -e "$at" ] && [ ! -L "$at" ]; then echo none; return; fi
  if [ -c "$at" ] && [ "$(stat -c %t:%T "$at")" = 0:0 ]; then echo removed; return; fi
  local kind
  kind=$(stat -c '%F %a %u:%g' "$at")
  if [ -L "$at" ]; then echo "$kind -> $(readlink "$at")"
  elif [ -f "$at" ]; then echo "$kind $(sha256sum < "$at" | cut -c1-64)"
  else echo "$kind"; fi
}
# What the purge left: every entry of the throw-away root's changes that is
# not as it was before the install (as the overlay held it then, else as this
# machine has it), beyond dpkg's and the package tools' own records and the
# icon theme's cache (its trigger rebuilds it on install and purge). A
# folder counts only when it was not there before (folders whose content
# changed and changed back show in the overlay too).
changes() {
  find . -mindepth 1 \
    ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' ! -path './var/log/alternatives.log' \
    ! -path './var/cache/debconf/*' ! -path './var/cache/man/*' ! -path './root/.bash_history' \
    ! -path './var/lib/apt/*' ! -path './var/log/apt/*' ! -path './var/cache/apt/*' \
    ! -path './var/lib/PackageKit/*' ! -path './usr/share/icons/hicolor/icon-theme.cache'
}
left=$( (cd "$work/upper" && changes | while read -r path; do
      before="$work/before/${path#./}"
      [ -e "$before" ] || [ -L "$before" ] || before="/${path#./}"
      if [ -d "$path" ] && [ ! -L "$path" ] && [ -d "$before" ] && [ ! -L "$before" ]; then continue; fi
      now=$(state_of "$path")
      was=$(state_of "$before")
      # A whiteout stands for "not there": as before when nothing was there.
      [ "$now" = removed ] && [ "$was" = none ] && continue
      [ "$now" = "$was" ] && continue
      echo "$path ($now; before: $was)"
    done
  # What the overlay held before and holds no more is this machine's again.
  cd "$work/before" && changes | while read -r path; do
      [ -e "$work/upper/${path#./}" ] || [ -L "$work/upper/${path#./}" ] && continue
      [ -d "$path" ] && [ ! -L "$path" ] && continue
      now=$(state_of "/${path#./}")
      was=$(state_of "$path")
      [ "$was" = removed ] && [ "$now" = none ] && continue
      [ "$now" = "$was" ] && continue
      echo "$path ($now; before: $was)"
    done) | sort)
if [ -n "$left" ]; then
  echo "try_package.sh: after the purge these are not as they were before the install:"
  echo "$left"
  status=1
elif [ "$status" -eq 0 ]; then
  echo "try_package.sh: installed, used and purged; nothing was left behind"
fi
exit "$status"
