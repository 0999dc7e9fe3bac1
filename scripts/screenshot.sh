#!/bin/sh
# Takes docs/screenshot.png and docs/screenshot-failed.png: the main window
# on the emulated board after a successful programming run, and after one on
# a board this user may not open, drawn by GTK's default theme on a private
# Xvfb display. When openbox is installed it manages the display, so that
# the title bar shows too.
#
# Usage: scripts/screenshot.sh [BUILD_DIR]   (default: build/screenshot)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--on-display" ]; then
    # Second stage, inside xvfb-run: $2 is the program, $3 and $4 the pictures.
    wm=
    if command -v openbox >/dev/null 2>&1; then
        openbox >/dev/null 2>&1 &
        wm=$!
        # Let the window manager take over the display before the window
        # maps (a second is plenty for Xvfb on a loaded machine).
        sleep 1
    fi
    status=0
    "$2" "$3" "$4" || status=$?
    if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; fi
    exit "$status"
fi

build=${1:-"$root/build/screenshot"}
success="$root/docs/screenshot.png"
failure="$root/docs/screenshot-failed.png"

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target quorbel_ui_screenshot -j2
mkdir -p "$root/docs"
xvfb-run -a -s '-screen 0 1024x768x24' \
    "$0" --on-display "$build/tests/ui/quorbel_ui_screenshot" "$success" "$failure"
echo "wrote $success and $failure"
