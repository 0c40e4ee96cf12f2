#!/usr/bin/env bash
# The whole test suite from a fresh machine: installs what is missing, builds,
# and runs every test. Each test makes its own temporary root and starts the
# private services (D-Bus bus, polkitd, logind stand-in) it needs. Afterwards
# the system's own paths are checked to be as they were before the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
bash scripts/setup.sh
bash scripts/build.sh

# The fixed paths of the system that no test may touch.
guarded() {
  local p
  for p in /Library /Library/Preferences/ByHost /var/run/tolvern /var/run/tolverntool \
    /var/run/tolvernd.pid /var/run/tolvernd.lock /var/log/daily.out /var/log/weekly.out /var/log/monthly.out \
    /var/log/fixperms.out /var/log/localclean.out /usr/libexec/tolvern \
    /etc/systemd/system/tolvernd.service /etc/cron.d/anacron /var/lib/tolvern /System \
    /var/spool/cron; do
    stat -c '%n %i %Y %s' "$p" 2>/dev/null || echo "$p absent"
  done
  ls -l --time-style=+%s /Library/Preferences/ByHost 2>/dev/null | grep -i tolvern || true
}
before=$(guarded)
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 "$@" || status=$?
after=$(guarded)
if [ "$before" != "$after" ]; then
  echo "test.sh: the tests changed the system's own paths:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  status=1
fi
exit "$status"
