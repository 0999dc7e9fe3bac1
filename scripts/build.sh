#!/usr/bin/env bash
# Configures with a preset of CMakePresets.json (PRESET: default, release or
# sanitize; default: default) and builds, into the preset's folder or
# BUILD_DIR. Extra arguments go to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${PRESET:-default}
build=${BUILD_DIR:-$root/build/$preset}
(cd "$root" && cmake --preset "$preset" -B "$build" "$@" >/dev/null)
cmake --build "$build" -j "$(nproc)"
