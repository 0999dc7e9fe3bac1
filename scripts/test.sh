#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   --werror     warnings are errors
#   --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (its own
#                build folder; the sanitizer options are the test preset's)
#   --tsan       ThreadSanitizer build of the threaded tests only (label
#                "threads"), and those tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
preset=default
for arg in "$@"; do
  case "$arg" in
    --werror) cmake_args+=(-DQUORBEL_WERROR=ON) ;;
    --sanitize) preset=sanitize ;;
    --tsan) preset=tsan ;;
    *) echo "test.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
"$root/scripts/deps.sh"
# The preset's own build folder, where its test preset looks.
if [[ $preset == tsan ]]; then
  # The build preset names the few targets the threaded tests need.
  (cd "$root" && cmake --preset tsan -DQUORBEL_BUILD_TESTS=ON "${cmake_args[@]}" >/dev/null)
  (cd "$root" && cmake --build --preset tsan -j "$(nproc)")
else
  env -u BUILD_DIR PRESET="$preset" "$root/scripts/build.sh" -DQUORBEL_BUILD_TESTS=ON "${cmake_args[@]}"
fi
cd "$root"
ctest --preset "$preset" -j "$(nproc)"
