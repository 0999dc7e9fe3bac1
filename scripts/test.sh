#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   --werror     warnings are errors
#   --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (its own build folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
name=default
for arg in "$@"; do
  case "$arg" in
    --werror) cmake_args+=(-DQUORBEL_WERROR=ON) ;;
    --sanitize) cmake_args+=(-DQUORBEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug); name=sanitize ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh"
build=${BUILD_DIR:-$root/build/$name}
BUILD_DIR=$build "$root/scripts/build.sh" -DQUORBEL_BUILD_TESTS=ON "${cmake_args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# GTK leaks by design; LeakSanitizer would flag the toolkit, not us.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}
cd "$build"
ctest --output-on-failure -j "$(nproc)"
