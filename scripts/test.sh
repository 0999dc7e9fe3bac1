#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   --werror     warnings are errors
#   --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (its own
#                build folder; the sanitizer options are the test preset's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
preset=default
for arg in "$@"; do
  case "$arg" in
    --werror) cmake_args+=(-DQUORBEL_WERROR=ON) ;;
    --sanitize) preset=sanitize ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh"
# The preset's own build folder, where its test preset looks.
env -u BUILD_DIR PRESET="$preset" "$root/scripts/build.sh" -DQUORBEL_BUILD_TESTS=ON "${cmake_args[@]}"
cd "$root"
ctest --preset "$preset" -j "$(nproc)"
