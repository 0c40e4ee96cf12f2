#!/usr/bin/env bash
# Tries the uninstaller's tool on the Debian package in a throw-away root (an
# overlay over this machine's / in a private mount namespace, as
# scripts/try_package.sh makes it): installs the package with apt, switches
# the service on, runs UninstallTool with -a as the uninstaller would (the
# authorization handed over as its external form), checks that dpkg no
# longer lists the package and lists what is left, installs the package with
# apt again and checks every file of it is back, then purges it with apt and
# lists again.
# Run as root: scripts/try_uninstall.sh [PACKAGE.deb]
# Exit status 0 when the uninstall left nothing (dpkg's records of the
# package gone too), the package installed again whole, and the purge then
# left nothing; 77 when this machine cannot make the throw-away root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try_uninstall.sh: run as root" >&2
  exit 1
fi
source scripts/build_dir.sh
deb=${1:-$(bash scripts/package.sh | tail -1)}
deb=$(readlink -f "$deb")
probe=$(readlink -f "$build/bin/authorizer_probe")
[ -x "$probe" ] || { echo "try_uninstall.sh: build $build/bin/authorizer_probe first" >&2; exit 1; }
work=$(mktemp -d /tmp/tolvern-uninstall-trial.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root"
if ! unshare --mount sh -c "mount -t overlay overlay -o lowerdir=/,upperdir=$work/upper,workdir=$work/work $work/root" 2>/dev/null; then
  echo "try_uninstall.sh: no overlay file system here; nothing tried" >&2
  exit 77
fi

cat > "$work/uninstall.sh" <<'WALK'
set -eu
step() { printf '\n$ %s\n' "$*"; "$@"; }
step apt-get install -y -q --no-install-recommends /tmp/tolvern.deb >/dev/null
step tolvernctl service on
app=/usr/lib/tolvern/TolvernUninstaller.app
# The probe asks for the right and hands its form to UninstallTool's stdin.
step /tmp/authorizer_probe hand-form com.orvane.tolvern.toolrun "$app/UninstallTool" \
  -p "$app/Resources/uninstall.plist" -s "$app/Resources/Tolvern.post_uninstall" -a
printf '\n$ dpkg -s tolvern\n'
if dpkg -s tolvern; then
  echo "dpkg still lists the package"
  exit 1
fi
WALK
cat > "$work/reinstall.sh" <<'WALK'
set -eu
printf '\n$ apt-get install -y -q --no-install-recommends /tmp/tolvern.deb\n'
apt-get install -y -q --no-install-recommends /tmp/tolvern.deb >/dev/null
printf '\n$ dpkg-query -W tolvern\n'
dpkg-query -W -f '${db:Status-Status}\n' tolvern | grep -x installed
# Every file of the package, and what postinst lays out and TolvernTool
# installs.
{ dpkg-query -L tolvern
  printf '%s\n' "/Library/Application Support/TolvernTool" \
    /Library/LaunchDaemons/com.orvane.tolvern.launchd.plist \
    /System/Library/LaunchDaemons/com.apple.periodic-daily.plist
} | while IFS= read -r file; do
  [ -e "$file" ] || echo "missing after the new install: $file"
done > /tmp/missing
if [ -s /tmp/missing ]; then cat /tmp/missing; exit 1; fi
echo "every file of the package is back"
WALK
cat > "$work/purge.sh" <<'WALK'
set -eu
printf '\n$ apt-get purge -y -q tolvern\n'
apt-get purge -y -q tolvern >/dev/null
WALK

# What the overlay holds beyond the package tools' records and logs (and the
# icon theme's cache, which the desktop tools rebuild), dpkg's own records
# too unless $1 is "with-dpkg".
left() {
  local dpkg_filter=(! -path './var/lib/dpkg/*')
  [ "${1:-}" = with-dpkg ] && dpkg_filter=(! -path './var/lib/dpkg/lock*' ! -path './var/lib/dpkg/status*' ! -path './var/lib/dpkg/triggers/*')
  (cd "$work/upper" && find . -mindepth 1 "${dpkg_filter[@]}" \
    ! -path './var/log/dpkg.log' ! -path './var/log/alternatives.log' \
    ! -path './var/cache/debconf/*' ! -path './var/cache/man/*' ! -path './root/.bash_history' \
    ! -path './var/lib/apt/*' ! -path './var/log/apt/*' ! -path './var/cache/apt/*' \
    ! -path './var/lib/PackageKit/*' ! -path './usr/share/icons/hicolor/icon-theme.cache' \
    | while read -r path; do
        if [ -d "$path" ] && [ ! -L "$path" ] && [ -d "/${path#./}" ]; then continue; fi
        echo "$path"
      done | sort)
}

inner() {
  set -e
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
  mount --rbind /dev "$work/root/dev"
  mount -t proc proc "$work/root/proc"
  mount -t tmpfs tmpfs "$work/root/run"
  mount -t tmpfs tmpfs "$work/root/tmp"
  cp "$deb" "$work/root/tmp/tolvern.deb"
  cp "$probe" "$work/root/tmp/authorizer_probe"
  cp "$work/uninstall.sh" "$work/reinstall.sh" "$work/purge.sh" "$work/root/tmp/"
  mkdir -p "$work/root/run/dbus"
  chroot "$work/root" dbus-daemon --system --fork --nopidfile
  local env=(/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
             HOME=/root TERM=dumb)
  local status=0
  chroot "$work/root" "${env[@]}" /bin/sh /tmp/uninstall.sh || status=$?
  local run_time
  run_time=$(cd "$work/root/run" && find . -mindepth 1 -iname '*tolvern*')
  echo
  if [ "$status" -ne 0 ]; then
    echo "try_uninstall.sh: the uninstall failed (status $status)"
  elif [ -n "$(left with-dpkg)$run_time" ]; then
    echo "try_uninstall.sh: UninstallTool left these behind:"
    left with-dpkg
    echo "$run_time"
    status=1
  else
    echo "try_uninstall.sh: UninstallTool left nothing behind, dpkg's records of the package included"
  fi
  chroot "$work/root" "${env[@]}" /bin/sh /tmp/reinstall.sh || status=$?
  chroot "$work/root" "${env[@]}" /bin/sh /tmp/purge.sh || status=$?
  return "$status"
}
export work deb probe
export -f inner left
status=0
unshare --mount --pid --fork bash -c inner || status=$?

echo
leftover=$(left with-dpkg)
if [ -n "$leftover" ]; then
  echo "try_uninstall.sh: the purge after the uninstall left these behind:"
  echo "$leftover"
  status=1
elif [ "$status" -eq 0 ]; then
  echo "try_uninstall.sh: after the purge nothing was left behind"
fi
exit "$status"
