#!/usr/bin/env bash
# Tries the Debian package on a booted Debian 12 machine: a real systemd
# (its PID 1), system bus, logind, journald, polkit, anacron and dpkg, in a
# container (systemd-nspawn --boot inside a private mount namespace) whose
# root is unpacked afresh from a cached mmdebstrap tarball. There it follows
# the README's walk-through (install, list, add a job, run it, history,
# service on, status, report, edit, disable and enable), runs the check
# scripts scripts/system/check_*.sh, switches the service off (anacron must
# come back byte for byte as it was), purges the package and lists anything
# the purge left behind. Every step prints its command and its output.
#
#   scripts/try_system.sh [--keep] [--check NAME]... [PACKAGE.deb]
#
# As root. Without PACKAGE.deb it builds one with scripts/package.sh.
#   --check NAME   run only the check scripts named (check_NAME.sh; NAME may
#                  be a shell pattern; repeatable; TOLVERN_SYSTEM_CHECKS holds
#                  the same as words); --check none runs no check
#   --keep         leave the machine running after the checks (the package
#                  installed, the service on, nothing purged; also when a step
#                  failed), print how to enter it, and exit. Then:
#                    scripts/system/machine.sh DIR enter          a root shell in it
#                    scripts/system/machine.sh DIR run CMD...     a command as root
#                    scripts/system/machine.sh DIR install NEW.deb
#                    scripts/system/machine.sh DIR check NAME...  check scripts again
#                    scripts/system/machine.sh DIR stop           power it off, remove it
#                  or by hand: nsenter -t "$(pgrep -P "$(cat DIR/nspawn.pid)")" -a -- \
#                    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root bash -l
#
# A check script is scripts/system/check_NAME.sh: a bash script that sources
# scripts/system/lib.sh (which documents what it offers), starts with the
# package installed, the job "Hello" added and the service on, leaves the
# machine so, and exits 0 when what it checks holds. The checks run in the
# order of their names, each reported passed or failed by name; the run
# fails when one fails. A check that fails for a known fault of the product
# carries the line "# expected to fail until mended: REASON": its failure is
# reported as expected, and its passing fails the run until the line goes.
#
# The root tarball is cached in /var/cache/tolvern-system (or
# $TOLVERN_SYSTEM_CACHE), named by a hash of the mmdebstrap arguments (the
# package's own dependencies among them, so that installing it downloads
# nothing); building it needs Debian's mirror. The machine's folder is under
# /var/tmp and goes on every exit path; nothing of this host changes but that
# folder and the cache. Exit status 0 when the machine booted and every step
# and check held; 1 otherwise, also when this host cannot boot the machine
# (the message names what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/system/lib.sh

usage() {
  sed -n '12,13p' "$0" | sed 's/^# *//' >&2
  exit 2
}

keep=0
selection=${TOLVERN_SYSTEM_CHECKS:-}
deb=
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --check) [ $# -ge 2 ] || usage; selection+=" $2"; shift ;;
    --check=*) selection+=" ${1#--check=}" ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [ -z "$deb" ] || usage; deb=$1 ;;
  esac
  shift
done

say() { printf 'try_system.sh: %s\n' "$*"; }
cannot_boot() {
  echo "try_system.sh: cannot boot the test machine: $*" >&2
  exit 1
}
clock() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(clock)" 'BEGIN { printf "%.1f s", b - a }'; }

# --- What this host must have ------------------------------------------------
[ "$(id -u)" -eq 0 ] || cannot_boot "not running as root"
for need in systemd-nspawn:systemd-container mmdebstrap:mmdebstrap unshare:util-linux \
  nsenter:util-linux setsid:util-linux flock:util-linux; do
  command -v "${need%%:*}" >/dev/null ||
    cannot_boot "no ${need%%:*} (Debian package ${need#*:}; scripts/setup.sh installs it)"
done
unshare --mount --propagation private true 2>/dev/null ||
  cannot_boot "unshare --mount is refused here (no mount namespaces)"

start_all=$(clock)
deb=${deb:-$(bash scripts/package.sh | tail -1)}
deb=$(readlink -f "$deb")
[ -f "$deb" ] || cannot_boot "no package $deb"
version=$(dpkg-deb -f "$deb" Version)

# --- The root: cached tarball --------------------------------------------------
# The package's dependencies (first alternatives, without versions) go in,
# so that apt finds all of them installed.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g')
include=$(printf '%s\n' systemd-sysv dbus libpam-systemd libnss-systemd polkitd pkexec anacron cron \
  perl python3 $depends | grep -v '^$' | sort -u | paste -sd, -)
mmdebstrap_args=(--variant=important --format=tar --include="$include" bookworm)
key=$(printf '%s\n' "${mmdebstrap_args[@]}" | sha256sum | cut -c1-16)
cache=${TOLVERN_SYSTEM_CACHE:-/var/cache/tolvern-system}
tarball=$cache/root-$key.tar
mkdir -p "$cache"
start=$(clock)
exec 9> "$cache/root-$key.lock"
flock -w 900 9 || cannot_boot "another run has been building $tarball for 15 minutes"
if [ -s "$tarball" ]; then
  root_said="cached $tarball"
else
  say "building the machine's root: mmdebstrap ${mmdebstrap_args[*]}"
  part=$cache/.root-$key.$$.tar
  if ! mmdebstrap "${mmdebstrap_args[@]}" "$part" > "$cache/root-$key.log" 2>&1; then
    tail -n 15 "$cache/root-$key.log" >&2
    rm -f "$part"
    cannot_boot "mmdebstrap could not build the root (is Debian's mirror reachable? log: $cache/root-$key.log)"
  fi
  mv "$part" "$tarball"
  root_said="built by mmdebstrap in $(took "$start")"
fi
exec 9>&-
touch "$tarball"
# Roots of other package dependencies, unused for two weeks.
find "$cache" -maxdepth 1 -name 'root-*.tar' ! -name "root-$key.tar" -mtime +14 -delete

# --- The machine ---------------------------------------------------------------
reap_orphan_machines
TOLVERN_MACHINE=$(mktemp -d /var/tmp/tolvern-system.XXXXXX)
export TOLVERN_MACHINE
process_identity $$ > "$TOLVERN_MACHINE/owner"
leave() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ "$keep" -eq 1 ] && machine_pid >/dev/null 2>&1; then
    touch "$TOLVERN_MACHINE/kept"
    rm -f "$TOLVERN_MACHINE/owner"
    cat <<EOF

The test machine stays up in $TOLVERN_MACHINE.
  a root shell in it:  scripts/system/machine.sh $TOLVERN_MACHINE enter
  a command in it:     scripts/system/machine.sh $TOLVERN_MACHINE run tolvernctl status
  a newer package:     scripts/system/machine.sh $TOLVERN_MACHINE install PACKAGE.deb
  checks again:        scripts/system/machine.sh $TOLVERN_MACHINE check NAME...
  stop and remove it:  scripts/system/machine.sh $TOLVERN_MACHINE stop
  by hand:             nsenter -t "\$(pgrep -P "\$(cat $TOLVERN_MACHINE/nspawn.pid)")" -a -- env -i PATH=$machine_path HOME=/root bash -l
EOF
  else
    machine_stop || status=1
  fi
  exit "$status"
}
trap leave EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start=$(clock)
mkdir "$TOLVERN_MACHINE/root"
tar -C "$TOLVERN_MACHINE/root" --numeric-owner --xattrs --xattrs-include='*' -xf "$tarball"
# The machine has done today's periodic jobs, so anacron.service ends at
# boot instead of sleeping through the run in wait for them: its state can
# be compared before and after.
for period in daily weekly monthly; do
  date +%Y%m%d > "$TOLVERN_MACHINE/root/var/spool/anacron/cron.$period"
done
mkdir -p "$TOLVERN_MACHINE/root$machine_staging"
cp "$deb" "$TOLVERN_MACHINE/root$machine_staging/"
install -m 0755 scripts/system/answer_password.py "$TOLVERN_MACHINE/root$machine_staging/"
unpack_took=$(took "$start")
say "root: $root_said; unpacked in $unpack_took into $TOLVERN_MACHINE/root"

start=$(clock)
machine_boot
wait_booted 120
boot_took=$(took "$start")
systemd_version=$(in_machine systemctl --version | head -1)
say "booted $systemd_version in $boot_took (systemctl is-system-running: running)"
machine_accounts || fail "cannot make the accounts $machine_user and $machine_admin"

# --- Before the install -------------------------------------------------------
# anacron's units, links and files, byte for byte, and what systemd says of them.
anacron_state() {
  in_machine sh -c '
    for unit in anacron.service anacron.timer; do
      echo "$unit: $(systemctl is-enabled $unit 2>&1) $(systemctl is-active $unit 2>&1)"
    done
    cd / && find etc usr/lib/systemd -name "*anacron*" -printf "%y %m %u:%g %p -> %l\n" | sort
    find etc usr/lib/systemd -name "*anacron*" -type f -exec sha256sum {} + | sort -k2'
}

# Every file and folder of the machine (its /run too, not its /tmp, /proc,
# /sys, /dev), with type, mode and owner, and the content of /etc's files.
files_state() {
  in_machine sh -c '
    find / /run -xdev -path '"$machine_staging"' -prune -o \
      -type l -printf "%y %m %u:%g %p -> %l\n" -o -printf "%y %m %u:%g %p\n" | sort
    find /etc -xdev -type f -exec sha256sum {} + | sort -k2'
}

# What changes on this machine whatever is installed: package and journal
# bookkeeping, systemd's and the services' runtime state (the console's
# agetty makes /run/agetty.reload once it runs, which may be after the boot
# is counted done), the caches that dpkg's triggers rebuild, the shell
# history.
bookkeeping='^[a-z] [0-7]+ [^ ]+ (/var/lib/dpkg/|/var/lib/apt/|/var/cache/apt/|/var/cache/debconf/|/var/cache/man/|/var/log/(apt/|dpkg\.log|alternatives\.log|journal/)|/var/lib/systemd/|/run/systemd/|/run/user/|/run/log/|/run/credentials/|/run/agetty\.reload$|/var/tmp/systemd-private-|/root/\.bash_history)'

anacron_before=$(anacron_state)
files_before=$(files_state)
echo
echo "anacron before the install:"
printf '%s\n' "$anacron_before" | sed -n '1,2p'

# --- The walk-through, as root on the machine ---------------------------------
walk_start=$(clock)
must apt-get install -y -q --no-install-recommends "$machine_staging/$(basename "$deb")"
must dpkg-query -W -f '${Package} ${Version} ${Status}\n' tolvern
shows "^tolvern $version install ok installed$"
must stat -c '%A %U %n' /usr/sbin/TolvernTool
shows '^-rws--x--x root /usr/sbin/TolvernTool$'

must tolvernctl list
shows '^Daily Unix Maintenance +every day '
must tolvernctl --json list
[ "$(python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' <<<"$last_output")" = 5 ] ||
  fail "the fresh install should list the five built-in jobs"

must sh -c "printf '#!/bin/sh\\necho \"Hello from Tolvern, \$(date +%%F)\"\\n' > /usr/local/sbin/hello-tolvern"
must chmod 755 /usr/local/sbin/hello-tolvern
must tolvernctl add --name Hello --program /usr/local/sbin/hello-tolvern --log /var/log/hello-tolvern.log
shows '^Added job "Hello" \([0-9A-F-]{36}\), every day\.$'
must tolvernctl run Hello
today=$(in_machine date +%F)
shows "^Hello from Tolvern, $today$"
shows '^Job "Hello" has ended\.$'
must tolvernctl history
shows '^STARTED +ENDED +DURATION +PAUSED +JOB +RESULT$'
shows "^$today [0-9:]{8}  [0-9:]{8}  [0-9]+ s +Hello  succeeded$"
must tolvernctl history --messages
shows ' Starting job Hello$'
shows ' Hello completed$'

must tolvernctl service on
shows '^The Tolvern service is on\.$'
wait_for 20 "tolvernd.service active after service on" systemctl is-active --quiet tolvernd.service
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "tolvernd.service should be enabled and active, is $(unit_state tolvernd.service)"
must systemctl status --no-pager --lines=0 tolvernd.service
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should be parked (disabled, inactive), is $(unit_state anacron.timer)"
[ "$(in_machine systemctl is-enabled anacron.service 2>&1)" = disabled ] ||
  fail "anacron.service should be disabled while the service is on"
in_machine test ! -e /etc/cron.d/anacron || fail "/etc/cron.d/anacron should be parked while the service is on"
echo "(tolvernd.service enabled and active; anacron.timer and anacron.service disabled, the timer stopped, /etc/cron.d/anacron parked)"

must tolvernctl status
shows '^Daemon: +running$'
shows '^Service: +on$'
shows '^Jobs: +6 \(6 enabled\)$'
must tolvernctl report
shows "^Tolvern version: $version$"

must tolvernctl edit Hello --schedule weekly --days sat
shows '^Changed job "Hello"\.$'
must tolvernctl show Hello
shows '^Schedule: +every Saturday$'
shows '^Command: +/usr/local/sbin/hello-tolvern$'
must tolvernctl disable Hello
must tolvernctl show Hello
shows '^Enabled: +no$'
must tolvernctl enable Hello
must tolvernctl show Hello
shows '^Enabled: +yes$'
# After the changes the service is still on and anacron still parked.
wait_for 20 "tolvernd.service active after the job changes" systemctl is-active --quiet tolvernd.service
[ "$(unit_state anacron.timer)" = "disabled inactive" ] ||
  fail "anacron.timer should still be parked after the job changes, is $(unit_state anacron.timer)"
must tolvernctl status
shows '^Daemon: +running$'
walk_took=$(took "$walk_start")

# --- The checks -------------------------------------------------------------------
checks_start=$(clock)
checks=()
checks_report=()
if [ "${selection// /}" != none ]; then
  selected=$(select_checks "$selection")
  [ -z "$selected" ] || mapfile -t checks <<<"$selected"
fi
checks_status=0
((${#checks[@]} == 0)) || run_checks "${checks[@]}" || checks_status=$?
checks_took=$(took "$checks_start")

if [ "$keep" -eq 1 ]; then
  echo
  ((${#checks_report[@]} == 0)) || printf '%s\n' "${checks_report[@]}"
  [ "$checks_status" -eq 0 ] || exit 1
  exit 0
fi

# --- Service off: anacron as it was ----------------------------------------------
must tolvernctl service off
shows '^The Tolvern service is off\.$'
wait_for 20 "tolvernd.service stopped after service off" sh -c '! systemctl is-active --quiet tolvernd.service'
[ "$(unit_state tolvernd.service)" = "disabled inactive" ] ||
  fail "tolvernd.service should be disabled and inactive, is $(unit_state tolvernd.service)"
anacron_after=$(anacron_state)
if [ "$anacron_after" != "$anacron_before" ]; then
  diff <(echo "$anacron_before") <(echo "$anacron_after") || true
  fail "service off did not give anacron back as it was before the install (above: before <, after >)"
fi
echo
echo "(anacron as before the install, byte for byte:)"
printf '%s\n' "$anacron_after" | sed -n '1,2p'

# --- Purge: nothing left ------------------------------------------------------------
must apt-get purge -y -q tolvern
must rm /usr/local/sbin/hello-tolvern /var/log/hello-tolvern.log
files_after=$(files_state)
left=$(diff <(grep -vE "$bookkeeping" <<<"$files_before") <(grep -vE "$bookkeeping" <<<"$files_after") || true)
if [ -n "$left" ]; then
  echo
  echo "Before the install (<) and after the purge (>):"
  echo "$left"
  fail "the purge did not leave the machine as it was before the install"
fi
echo
echo "(the machine's files as before the install)"

cat <<EOF

try_system.sh: the walk-through held on $systemd_version
  root:          $root_said (unpacked in $unpack_took)
  first boot:    $boot_took
  walk-through:  $walk_took
  checks:        $checks_took
  whole run:     $(took "$start_all")
EOF
((${#checks_report[@]} == 0)) || printf '  %s\n' "${checks_report[@]}"
[ "$checks_status" -eq 0 ] || { say "a check failed"; exit 1; }
say "installed, used and purged on a booted machine; every check held; nothing was left behind"
