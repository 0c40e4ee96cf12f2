# Shell library for driving the booted test machine of scripts/try_system.sh.
# Sourced by the runner, by scripts/system/machine.sh and by every check
# script (scripts/system/check_*.sh). The machine is named by its folder,
# $TOLVERN_MACHINE, which holds:
#   root/          the machine's root file system (its /tmp and /run are its own tmpfs)
#   nspawn.pid     the running systemd-nspawn (a new one after each reboot)
#   supervisor.pid the process that boots the machine again when it reboots
#   console.log    what the machine's console printed
#   kept           present when the machine was left running on purpose (--keep)
#
# A check script starts with
#   source "$(dirname "$0")/lib.sh"
# and then uses:
#   in_machine CMD...          run CMD as root in the machine (its stdin is passed on)
#   step CMD...                print "$ CMD", run it in the machine, print its output; its status
#   must CMD...                step, and fail the check when CMD fails
#   shows PATTERN [WHY]        fail unless the last step printed a line matching PATTERN (grep -E)
#   as_user USER CMD...        run CMD as USER, outside any login session
#   in_session USER CMD...     run CMD as USER in a login session of logind (a PAM login
#                              with pam_systemd, as a console login makes), on a terminal
#   answer_password=PW as_user|in_session USER CMD...
#                              the same on a terminal of its own, where every "Password:"
#                              prompt (pkttyagent's) is answered with PW; the output ends
#                              with the line "password prompts: N"
#   prompts_in TEXT            the N of that line
#   wait_for SECONDS WHAT CMD...  run CMD in the machine until it succeeds, or fail naming WHAT
#   journal_mark               print a cursor of the machine's journal as it is now
#   journal_since MARK [ARGS]  the journal after MARK (journalctl ARGS, e.g. -u tolvernd)
#   unit_state UNIT            "enabled active", "disabled inactive" and so on
#   machine_reboot             reboot the machine and wait until it runs again
#   fail MESSAGE               end the check as failed with MESSAGE
#   note MESSAGE               print a line about what the check looks at
# A check starts with the package installed, the job "Hello" of the
# walk-through added and the service on, and leaves the machine that way.
# The machine has two accounts with home folders: $machine_user, an ordinary
# user, and $machine_admin, an administrator (group sudo, which polkit's
# rules name) whose password is $machine_admin_password.

machine_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
machine_user=pat
machine_admin=ada
machine_admin_password=ada-maintains
# Where the runner puts its own files in the machine (left out of the
# comparison of the machine's files before and after).
machine_staging=/var/lib/tolvern-trial

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

note() {
  printf '\n# %s\n' "$*"
}

# The machine's folder, checked to be one made by try_system.sh.
machine_dir() {
  local dir=${TOLVERN_MACHINE:-}
  [ -n "$dir" ] || fail "TOLVERN_MACHINE does not name a test machine's folder"
  [ -d "$dir/root" ] && [ -f "$dir/nspawn.pid" ] || fail "$dir is not a test machine's folder"
  echo "$dir"
}

# The machine's process 1 as this host sees it: the child of its
# systemd-nspawn, in a pid and mount namespace other than ours. Refusing
# anything else keeps a stale or recycled pid from ever sending a command to
# this host instead.
machine_pid() {
  local dir nspawn child
  dir=$(machine_dir) || return 1
  nspawn=$(cat "$dir/nspawn.pid" 2>/dev/null) || return 1
  [ -n "$nspawn" ] && [ -r "/proc/$nspawn/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$nspawn/cmdline" | grep -q "^systemd-nspawn -D $dir/root " || return 1
  child=$(pgrep -P "$nspawn" | head -1)
  [ -n "$child" ] || return 1
  [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] || return 1
  [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] || return 1
  [ "$(readlink "/proc/$child/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] || return 1
  echo "$child"
}

in_machine() {
  local pid
  pid=$(machine_pid) || fail "the test machine is not running"
  nsenter -t "$pid" -a -- env -i PATH="$machine_path" HOME=/root "$@"
}

# Prints the command and its output as a person would see them on a
# terminal (apt's progress counters, written with carriage returns, left out).
# Its output stays in $last_output for shows.
step() {
  printf '\n$ %s\n' "$*"
  local status=0
  last_command="$*"
  last_output=$(in_machine "$@" 2>&1) || status=$?
  last_output=$(printf '%s' "$last_output" | sed 's/\r$//' | tr '\r' '\n' |
    { grep -vE '^\(Reading database \.\.\. ([0-9]+%)?$' || true; })
  [ -z "$last_output" ] || printf '%s\n' "$last_output"
  [ "$status" -eq 0 ] || echo "(exit status $status)"
  return "$status"
}

must() {
  step "$@" || fail "$* failed"
}

# Fails unless the last step's output has a line matching the extended
# regular expression PATTERN.
shows() {
  grep -qE -- "$1" <<<"$last_output" || fail "${2:-\"$last_command\" should show a line matching /$1/}"
}

# Runs a machine command, on a terminal of its own that answers password
# prompts when $answer_password is set; carriage returns and colours left
# out.
on_terminal() {
  local statuses
  [ -z "${answer_password:-}" ] || set -- "$machine_staging/answer_password.py" "$answer_password" "$@"
  in_machine "$@" | sed 's/\r$//; s/\x1b\[[0-9;]*m//g' && statuses=("${PIPESTATUS[@]}") ||
    statuses=("${PIPESTATUS[@]}")
  return "${statuses[0]}"
}

as_user() {
  local user=$1
  shift
  on_terminal runuser -u "$user" -- "$@"
}

# systemd-run with PAMName=login opens the session through PAM's "login"
# stack, whose pam_systemd registers it with logind, on a terminal that
# systemd-run gives it (the command quoted for bash; systemd-run would
# expand $NAME: $ is doubled).
in_session() {
  local user=$1 command
  shift
  command=$(printf '%q ' "$@")
  on_terminal systemd-run --pty --quiet --uid="$user" -p PAMName=login \
    /bin/bash -c "${command//\$/\$\$}"
}

prompts_in() {
  sed -n 's/^password prompts: \([0-9]*\)$/\1/p' <<<"$1" | tail -1
}

# The accounts checks use (see the header), made before anything is looked at.
machine_accounts() {
  in_machine useradd --create-home --shell /bin/bash "$machine_user" &&
    in_machine useradd --create-home --shell /bin/bash --groups sudo "$machine_admin" &&
    echo "$machine_admin:$machine_admin_password" | in_machine chpasswd
}

wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until in_machine "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: not within $seconds s"
    sleep 0.2
  done
}

# The mark is an entry of its own (tag tolvern-mark), which no unit, pid or
# tag filter of a check matches: journalctl's --after-cursor, given a match
# as well, skips the first matching entry after the cursor, so the
# journal is read from the mark itself (--cursor) instead.
journal_mark() {
  local tag=tolvern-mark-$$-$RANDOM cursor="" deadline=$((SECONDS + 10))
  in_machine systemd-cat -t "$tag" echo "journal mark $tag" || fail "cannot write to the machine's journal"
  until [ -n "$cursor" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the machine's journal did not show the mark $tag"
    cursor=$(in_machine journalctl -q -t "$tag" -n 1 -o export | sed -n 's/^__CURSOR=//p')
    [ -n "$cursor" ] || sleep 0.1
  done
  echo "$cursor"
}

journal_since() {
  local mark=$1
  shift
  in_machine journalctl -q --no-pager --cursor="$mark" "$@"
}

unit_state() {
  local enabled active
  enabled=$(in_machine systemctl is-enabled "$1" 2>/dev/null) || true
  active=$(in_machine systemctl is-active "$1" 2>/dev/null) || true
  echo "${enabled:-unknown} ${active:-unknown}"
}

# Waits until the machine's systemd says it is up; any other answer than
# "running" (a failed unit makes it "degraded") fails, listing what failed.
wait_booted() {
  local seconds=${1:-120} deadline state
  deadline=$((SECONDS + seconds))
  until machine_pid >/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the test machine did not start within $seconds s"
    sleep 0.2
  done
  state=$(in_machine timeout "$((deadline - SECONDS + 1))" systemctl is-system-running --wait 2>&1) || true
  if [ "$state" != running ]; then
    in_machine systemctl --no-pager list-units --failed >&2 || true
    fail "the test machine's systemd says \"$state\", not \"running\""
  fi
}

machine_reboot() {
  local old
  old=$(machine_pid) || fail "the test machine is not running"
  printf '\n$ systemctl reboot\n'
  in_machine systemctl reboot || fail "systemctl reboot failed"
  local deadline=$((SECONDS + 60))
  while [ "$(machine_pid 2>/dev/null)" = "$old" ] || [ -d "/proc/$old" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the test machine did not go down for its reboot within 60 s"
    sleep 0.2
  done
  wait_booted 120
  echo "(booted again)"
}

# --- For the runner and machine.sh -------------------------------------------

system_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Boots the machine in $TOLVERN_MACHINE/root and boots it again whenever it
# reboots (systemd-nspawn ends with 133 then), until it powers off. The
# supervisor runs in a session and a mount namespace of its own: a tmpfs on
# /run/systemd/nspawn there, since systemd-nspawn will not clear that folder
# on a /run that is not a tmpfs, and the machine outlives this shell when it
# is kept. It moves itself into control groups of its own first (listed in
# $TOLVERN_MACHINE/cgroups): systemd-nspawn --keep-unit puts the machine in
# "payload" beneath its own group, which two machines started from one
# group would share.
machine_boot() {
  local dir
  dir=$(cd "$TOLVERN_MACHINE" && pwd)
  : > "$dir/nspawn.pid"
  setsid unshare --mount --propagation private bash -c '
    dir=$1
    echo $$ > "$dir/supervisor.pid"
    source "$2"
    machine_cgroups_enter "$dir" || exit 1
    # The folder systemd-nspawn itself would make here.
    [ -d /run/systemd/nspawn ] || mkdir -p /run/systemd/nspawn
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn || exit 1
    while :; do
      # CAP_WAKE_ALARM, which systemd-nspawn drops by default, lets the
      # daemon set its wake alarm (check_wake_alarm); the timer goes with the
      # daemon, so with the machine.
      systemd-nspawn -D "$dir/root" --boot --register=no --keep-unit --link-journal=no \
        --capability=CAP_WAKE_ALARM --console=read-only &
      echo $! > "$dir/nspawn.pid"
      wait $!
      status=$?
      echo "$status" >> "$dir/boots"
      [ "$status" -eq 133 ] && [ ! -e "$dir/stopping" ] || break
    done
    machine_cgroups_leave "$dir"' supervisor "$dir" "$system_dir/lib.sh" >> "$dir/console.log" 2>&1 < /dev/null &
}

# Moves this shell into a new group named after the machine's folder in
# each hierarchy systemd uses (the unified one, and the named "systemd" one
# of a hybrid layout), beneath the group it is in.
machine_cgroups_enter() {
  local dir=$1 name line controllers path base group
  name=tolvern-system.${dir##*.}
  : > "$dir/cgroups"
  while IFS= read -r line; do
    controllers=${line#*:}
    path=${controllers#*:}
    controllers=${controllers%%:*}
    case $controllers in
      "")
        base=/sys/fs/cgroup
        [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || base=/sys/fs/cgroup/unified
        ;;
      name=systemd) base=/sys/fs/cgroup/systemd ;;
      *) continue ;;
    esac
    [ -d "$base$path" ] || continue
    group=${base}${path%/}/$name
    mkdir "$group" && echo $$ > "$group/cgroup.procs" || {
      echo "cannot make the control group $group for the machine" >&2
      return 1
    }
    echo "$group" >> "$dir/cgroups"
  done < /proc/self/cgroup
}

# Removes the machine's groups once nothing runs in them.
machine_cgroups_leave() {
  local group
  [ -f "$1/cgroups" ] || return 0
  while IFS= read -r group; do
    case $group in */tolvern-system.*) ;; *) continue ;; esac
    # This shell leaves for the group above first.
    [ ! -f "$group/cgroup.procs" ] || ! grep -qx "$$" "$group/cgroup.procs" ||
      echo $$ > "${group%/*}/cgroup.procs" || true
    [ ! -d "$group" ] || find "$group" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done < "$1/cgroups"
}

# The supervisor's pid while it runs (checked to be the one of this folder).
supervisor_pid() {
  local pid
  pid=$(cat "$TOLVERN_MACHINE/supervisor.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -qF " supervisor $TOLVERN_MACHINE" ||
    return 1
  echo "$pid"
}

# Powers the machine off (killing it when it does not go within 30 s) and
# removes its folder.
machine_stop() {
  local dir=$TOLVERN_MACHINE pid supervisor deadline
  case $dir in /var/tmp/tolvern-system.*) ;; *) fail "$dir is not a test machine's folder" ;; esac
  [ -d "$dir" ] || return 0
  touch "$dir/stopping"
  if supervisor=$(supervisor_pid); then
    timeout 10 nsenter -t "$(machine_pid)" -a -- /bin/systemctl poweroff >/dev/null 2>&1 || true
    deadline=$((SECONDS + 30))
    while [ -d "/proc/$supervisor" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
    if [ -d "/proc/$supervisor" ]; then
      echo "The test machine did not power off within 30 s: killing it" >&2
      if pid=$(machine_pid); then kill -KILL "$pid" || true; fi
      kill -KILL "$supervisor" "$(cat "$dir/nspawn.pid")" 2>/dev/null || true
      while [ -d "/proc/$supervisor" ]; do sleep 0.2; done
      machine_cgroups_leave "$dir"
    fi
  fi
  rm -rf --one-file-system "$dir"
}

# "pid start-time" of a process, to tell it from a later one with its pid.
process_identity() {
  [ -r "/proc/$1/stat" ] || return 1
  echo "$1 $(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20)"
}

# Stops machines whose runner died without stopping them (killed by a
# timeout, say); kept machines stay.
reap_orphan_machines() {
  local dir owner
  for dir in /var/tmp/tolvern-system.*; do
    [ -d "$dir" ] && [ ! -e "$dir/kept" ] || continue
    if [ -f "$dir/owner" ]; then
      owner=$(cat "$dir/owner")
      [ "$(process_identity "${owner%% *}" 2>/dev/null)" != "$owner" ] || continue
    elif [ -n "$(find "$dir" -maxdepth 0 -mmin -1)" ]; then
      continue
    fi
    echo "Stopping the test machine $dir, whose runner is gone"
    (TOLVERN_MACHINE=$dir machine_stop) || true
  done
}

# The check scripts named by the words of $1 (check_NAME.sh, NAME or a
# shell pattern of names), in the order of their names; every one when $1
# is empty. A word that names none fails.
select_checks() {
  local word check name found all=("$system_dir"/check_*.sh)
  [ -e "${all[0]}" ] || return 0
  if [ -z "${1// /}" ]; then
    printf '%s\n' "${all[@]}"
    return 0
  fi
  for word in ${1//,/ }; do
    word=${word#check_}
    word=${word%.sh}
    found=0
    for check in "${all[@]}"; do
      name=$(check_name "$check")
      # shellcheck disable=SC2053
      if [[ $name == $word ]]; then found=1; echo "$check"; fi
    done
    [ "$found" -eq 1 ] || fail "no check script named \"$word\" in $system_dir"
  done | awk '!seen[$0]++' | sort
}

check_name() {
  local name
  name=$(basename "$1" .sh)
  echo "${name#check_}"
}

# The reason given by a check's "# expected to fail until mended: REASON"
# line, if it has one.
expected_failure() {
  sed -n 's/^# expected to fail until mended: *//p' "$1" | head -1
}

# Runs the check scripts given, each in a shell of its own, and reports each
# by name. Fills checks_passed and checks_failed (names); returns 1 when a
# check failed (or passed while marked as expected to fail).
run_checks() {
  local check name status start reason verdict result=0
  checks_passed=() checks_failed=() checks_report=()
  for check in "$@"; do
    name=$(check_name "$check")
    reason=$(expected_failure "$check")
    printf '\n===== check %s =====\n' "$name"
    start=$SECONDS
    status=0
    TOLVERN_MACHINE=$TOLVERN_MACHINE bash "$check" || status=$?
    if [ "$status" -eq 0 ] && [ -z "$reason" ]; then
      verdict="passed"
      checks_passed+=("$name")
    elif [ "$status" -eq 0 ]; then
      verdict="FAILED: passed, but is marked as expected to fail ($reason): remove the mark"
      checks_failed+=("$name")
      result=1
    elif [ -n "$reason" ]; then
      verdict="failed, as expected until mended: $reason"
      checks_passed+=("$name")
    else
      verdict="FAILED (exit status $status)"
      checks_failed+=("$name")
      result=1
    fi
    checks_report+=("check $name: $verdict ($((SECONDS - start)) s)")
    printf '===== check %s: %s =====\n' "$name" "$verdict"
  done
  return "$result"
}
