#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 and creates
# the unprivileged accounts the tests run as. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsystemd-dev libpugixml-dev nettle-dev nlohmann-json3-dev qt6-base-dev qt6-svg-dev
  dbus-daemon dbus polkitd pkexec python3 python3-dbusmock
  perl util-linux mount passwd procps tzdata lintian dpkg-dev groff-base
  systemd-container mmdebstrap python3-prometheus-client
  xvfb xauth x11-utils openbox fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  had_mymachines=$(dpkg-query -W -f='${Status}' libnss-mymachines 2>/dev/null || true)
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # libnss-mymachines (which systemd-container recommends) would add itself
  # to this machine's /etc/nsswitch.conf: taken out again when it came in here.
  if [[ $had_mymachines != *"install ok installed"* ]] &&
    dpkg-query -W -f='${Status}' libnss-mymachines 2>/dev/null | grep -q "install ok installed"; then
    apt-get purge -y -qq libnss-mymachines
  fi
fi

# promtool, which checks the run metrics' textfile, from Debian's prometheus
# package; unpacked rather than installed, since the package would also set
# up and start a Prometheus server on this machine.
tools_dir=/var/cache/tolvern-tools
if ! command -v promtool >/dev/null && [ ! -x "$tools_dir/promtool" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: promtool is missing; run this script as root" >&2
    exit 1
  fi
  download=$(mktemp -d)
  chmod 755 "$download"
  (cd "$download" && apt-get download -q prometheus >/dev/null 2>&1) ||
    { apt-get update -qq && (cd "$download" && apt-get download -q prometheus >/dev/null); }
  dpkg-deb -x "$download"/prometheus_*.deb "$download/unpacked"
  install -D -m 0755 "$download/unpacked/usr/bin/promtool" "$tools_dir/promtool"
  rm -rf "$download"
fi

# Test accounts: real passwd entries, since the bus refuses unknown uids.
if [ "$(id -u)" -eq 0 ]; then
  for u in tolverntest tolverntest2; do
    id "$u" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$u"
  done
  # A group tolverntest2 is in besides its own (membership by supplementary group).
  getent group tolverntests >/dev/null || groupadd --system tolverntests
  id -nG tolverntest2 | grep -qw tolverntests || usermod -a -G tolverntests tolverntest2
fi
