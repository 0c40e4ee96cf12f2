#!/usr/bin/env bash
# Takes the README's pictures (docs/images/*.png): the real windows on a
# virtual X display (Xvfb), read back from the display server.
# - uninstaller-*.png: nothing is removed; the pictures' run grants itself
#   the authorization and starts a stand-in UninstallTool that only waits.
# - settings-*.png: tolvern-settings against the real TolvernTool in a
#   temporary root with a private bus and a private /var/log (so it runs as
#   root); the machine's own jobs and logs are neither read nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
bash scripts/setup.sh
needed=()
for p in xvfb xauth fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || needed+=("$p")
done
if ((${#needed[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "screenshots: missing packages (${needed[*]}); run this script as root" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${needed[@]}"
fi
bash scripts/build.sh
mkdir -p docs/images
xvfb-run -a -s "-screen 0 1024x768x24" \
  env QT_QPA_PLATFORM=xcb "$build/bin/uninstaller_screenshots" docs/images
xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb "$build/bin/settings_screenshots" docs/images
