#!/usr/bin/env bash
# The Debian package end to end: cpack builds it from the build tree given as
# $1, its file list holds every piece of an installation, lintian reports no
# error, and scripts/try_package.sh installs, uses and purges it in a
# throw-away root (an overlay over this machine's /, with anacron installed
# first), leaving everything as it was.
# Exit status 77 (skipped) when lintian or the throw-away root is not at hand.
set -euo pipefail
build=$(readlink -f "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d /tmp/tolvern-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
command -v lintian >/dev/null || { echo "package_test: no lintian" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "package_test: needs root" >&2; exit 77; }

(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/tolvern_*.deb)

listing=$(dpkg-deb -c "$deb")
missing=0
while read -r mode path; do
  line=$(printf '%s\n' "$listing" | awk -v p="./$path" '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; if (name == p) print $1 }')
  if [ "$line" != "$mode" ]; then
    echo "package_test: ./$path should be there with mode $mode (found: ${line:-nothing})" >&2
    missing=1
  fi
done <<'LIST'
-rws--x--x usr/sbin/TolvernTool
-rwxr-xr-x usr/bin/tolvernctl
-rwxr-xr-x usr/bin/tolvern-settings
-rwxr-xr-x usr/bin/tolvern-notify
-rw-r--r-- etc/xdg/autostart/com.orvane.TolvernNotify.desktop
-rw-r--r-- usr/share/applications/com.orvane.TolvernSettings.desktop
-rw-r--r-- usr/share/icons/hicolor/scalable/apps/com.orvane.TolvernSettings.svg
-rwsr-xr-x usr/libexec/tolvern/authorize
-rwxr-xr-x usr/libexec/tolvern/launchctl
-rwxr-xr-x usr/libexec/tolvern/periodic
-rwxr-xr-x usr/libexec/tolvern/macosx/fixperms.pl
-rwxr-xr-x usr/libexec/tolvern/macosx/localclean.pl
-rw-r--r-- usr/share/tolvern/Tolvern.prefPane/Contents/Resources/com.orvane.tolvern.launchd.plist
-rw-r--r-- usr/share/tolvern/LaunchDaemons/com.apple.periodic-daily.plist
-rw-r--r-- usr/share/tolvern/LaunchDaemons/com.apple.periodic-weekly.plist
-rw-r--r-- usr/share/tolvern/LaunchDaemons/com.apple.periodic-monthly.plist
-rw-r--r-- usr/share/dbus-1/system.d/com.orvane.Tolvern.conf
-rw-r--r-- usr/share/polkit-1/actions/com.orvane.tolvern.policy
-rw-r--r-- lib/systemd/system/tolvernd.service
-rw-r--r-- usr/share/man/man8/TolvernTool.8.gz
-rw-r--r-- usr/share/man/man8/UninstallTool.8.gz
-rw-r--r-- usr/share/man/man1/tolvernctl.1.gz
-rw-r--r-- usr/share/man/man1/tolvern-settings.1.gz
-rw-r--r-- usr/share/man/man1/tolvern-notify.1.gz
-rw-r--r-- usr/share/bash-completion/completions/tolvernctl
-rw-r--r-- usr/share/doc/tolvern/copyright
-rw-r--r-- usr/share/doc/tolvern/changelog.gz
-rwxr-xr-x usr/lib/tolvern/TolvernUninstaller.app/UninstallTool
LIST
[ "$missing" -eq 0 ]
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || { echo "package_test: no $script" >&2; exit 1; }
done

lintian --fail-on error "$deb"
# With anacron installed first, as on most machines: the package parks it and
# must give it back exactly. Without Debian's archive at hand, without it.
with=()
if (cd "$out" && apt-get download -q anacron >/dev/null 2>&1); then
  with=(--with "$(ls "$out"/anacron_*.deb)")
else
  echo "package_test: anacron could not be downloaded; trying the package without it" >&2
fi
bash "$source_dir/scripts/try_package.sh" "${with[@]}" "$deb"
