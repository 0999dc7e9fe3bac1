#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window. Arguments go to the
# tool; `--emulate` runs it on an emulated board, no hardware needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/default}
"$root/scripts/deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh" -DQUORBEL_BUILD_TESTS=OFF
exec "$build/src/ui/quorbel-flash-config" "$@"
