#!/usr/bin/env bash
# An upgrade (here the same package installed again, which runs the same
# maintainer scripts with the version before) starts the running daemon
# again as the new program: another process, whose program file is the one
# installed, not the deleted old one. The service stays on and anacron
# stays parked.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

trial=/var/lib/tolvern-trial

[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "the check starts with the service on, not $(unit_state tolvernd.service)"
version=$(in_machine dpkg-query -W -f '${Version}' tolvern)
deb=
for candidate in $(in_machine sh -c "ls $trial/tolvern_*.deb"); do
  [ "$(in_machine dpkg-deb -f "$candidate" Version)" = "$version" ] && deb=$candidate
done
[ -n "$deb" ] || fail "no package of the installed version $version in $trial"
before=$(in_machine systemctl show -p MainPID --value tolvernd.service)
anacron_before=$(unit_state anacron.timer)
note "the daemon before the upgrade: process $before"

must apt-get install --reinstall -y -q --no-install-recommends "$deb"
wait_for 20 "the daemon started again" sh -c \
  "pid=\$(systemctl show -p MainPID --value tolvernd.service); [ \"\$pid\" != 0 ] && [ \"\$pid\" != $before ]"
after=$(in_machine systemctl show -p MainPID --value tolvernd.service)
note "the daemon after the upgrade: process $after"
must readlink /proc/"$after"/exe
shows '^/usr/sbin/TolvernTool$' "the daemon should run the installed program, not a deleted one"
[ "$(unit_state tolvernd.service)" = "enabled active" ] ||
  fail "the service is $(unit_state tolvernd.service) after the upgrade"
[ "$(unit_state anacron.timer)" = "$anacron_before" ] ||
  fail "anacron.timer went from $anacron_before to $(unit_state anacron.timer)"
