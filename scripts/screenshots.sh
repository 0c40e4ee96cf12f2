#!/usr/bin/env bash
# Takes the README's pictures (docs/images/*.png): the real windows on a
# virtual X display (Xvfb) with a window manager (openbox), so each window
# has the frame and title bar a person sees, read back from the display
# server.
# - uninstaller-*.png: nothing is removed; the pictures' run grants itself
#   the authorization and starts a stand-in UninstallTool that only waits.
# - settings-*.png: tolvern-settings against the real TolvernTool in a
#   temporary root with a private bus and a private /var/log (so it runs as
#   root); the machine's own jobs and logs are neither read nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_dir.sh
bash scripts/setup.sh  # Xvfb, xauth, openbox and the fonts among the rest
bash scripts/build.sh
mkdir -p docs/images

# Runs "$@" on a fresh virtual display of size $1 (WIDTHxHEIGHT) under a
# window manager of its own, which ends with it.
on_display() {
  local size=$1
  shift
  xvfb-run -a -s "-screen 0 ${size}x24" bash -c '
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Until the window manager has taken the display.
    for _ in $(seq 50); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
    status=0
    QT_QPA_PLATFORM=xcb "$@" || status=$?
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    exit "$status"' screenshots "$@"
}

on_display 1024x768 "$build/bin/uninstaller_screenshots" docs/images
on_display 1280x800 "$build/bin/settings_screenshots" docs/images
