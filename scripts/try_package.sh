#!/usr/bin/env bash
# Tries the Debian package as a new user would, in a throw-away root: an
# overlay over this machine's / in a private mount namespace, so every change
# lands in a temporary directory and the real system is never touched. There
# it follows the README's walk-through (install, list, add a job, run it,
# history, service on, report), purges the package and lists anything the
# purge left behind. Run as root: scripts/try_package.sh [PACKAGE.deb]
# Exit status 0 when every step worked and nothing was left; 77 when this
# machine cannot make the throw-away root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try_package.sh: run as root" >&2
  exit 1
fi
deb=${1:-$(bash scripts/package.sh | tail -1)}
deb=$(readlink -f "$deb")
work=$(mktemp -d /tmp/tolvern-trial.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root"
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
# What the purge left: files, and folders the machine itself does not have,
# beyond dpkg's and the package tools' own records and the icon theme's cache
# (its trigger rebuilds it on install and purge). (Folders whose content
# changed and changed back show in the overlay too; they are the machine's.)
left=$(cd "$work/upper" && find . -mindepth 1 \
  ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' ! -path './var/log/alternatives.log' \
  ! -path './var/cache/debconf/*' ! -path './var/cache/man/*' ! -path './root/.bash_history' \
  ! -path './var/lib/apt/*' ! -path './var/log/apt/*' ! -path './var/cache/apt/*' \
  ! -path './var/lib/PackageKit/*' ! -path './usr/share/icons/hicolor/icon-theme.cache' \
  | while read -r path; do
      if [ -d "$path" ] && [ ! -L "$path" ] && [ -d "/${path#./}" ]; then continue; fi
      echo "$path"
    done | sort)
if [ -n "$left" ]; then
  echo "try_package.sh: the purge left these behind:"
  echo "$left"
  status=1
elif [ "$status" -eq 0 ]; then
  echo "try_package.sh: installed, used and purged; nothing was left behind"
fi
exit "$status"
