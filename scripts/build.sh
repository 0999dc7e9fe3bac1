#!/usr/bin/env bash
# Configures with a preset of CMakePresets.json (PRESET: default, release or
# sanitize; default: default) and builds, into the preset's folder or
# BUILD_DIR. Extra arguments go to CMake.
# Compiles go through ccache when it is installed (scripts/deps.sh installs
# it) and CMAKE_CXX_COMPILER_LAUNCHER names no other launcher. It keeps its
# cache in CCACHE_DIR (default ~/.cache/ccache); CCACHE_DISABLE=1 compiles
# everything afresh, as on a new machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${PRESET:-default}
build=${BUILD_DIR:-$root/build/$preset}
launcher=()
if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
(cd "$root" && cmake --preset "$preset" -B "$build" "${launcher[@]}" "$@" >/dev/null)
cmake --build "$build" -j "$(nproc)"
