#!/usr/bin/env bash
# clang-tidy over our own sources with the checks of .clang-tidy, using the
# compile commands of build/default (configured here first; BUILD_DIR
# overrides the folder). Any finding fails and is printed; success is one line.
#
# It covers src/ and bench/: 43 files, 2 min 41 s at -j2 on a 2-core machine
# with little else running (4 min 56 s beside another build). tests/ is left
# out: its 51 files each parse gtest's headers and took 10 min 13 s more,
# which CI cannot spare; a fault in a test's own code shows as a failing test,
# under the sanitizers too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/default}
# Configured every time: compile commands left by an older checkout would
# lint the sources with yesterday's definitions and include paths.
(cd "$root" && cmake --preset default -B "$build" >/dev/null)

# The file names of the compile commands that are ours to lint, as a pattern
# for run-clang-tidy; the checkout's path is taken literally.
escaped=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
pattern="^$escaped/(src|bench)/"
count=$(python3 - "$build/compile_commands.json" "$pattern" <<'EOF'
import json, os, re, sys
entries = json.load(open(sys.argv[1]))
files = {os.path.join(e["directory"], e["file"]) for e in entries}
print(sum(1 for f in files if re.search(sys.argv[2], f)))
EOF
)
if [[ "$count" -eq 0 ]]; then
  echo "lint: no sources of src/ or bench/ in $build/compile_commands.json" >&2
  exit 1
fi

# -Wno-error: the compiler's own warnings are the build's business (gcc, and
# -Werror in CI); here only the checks count, however the build was configured.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -quiet -j "$(nproc)" -p "$build" -extra-arg=-Wno-error "$pattern" >"$log" 2>&1 || status=$?
# Findings are printed in colour whatever the output is; CI logs want plain text.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error):' | sort -u || true)
if [[ $status -ne 0 || -n "$findings" ]]; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -v -E '^(clang-tidy(-[0-9]+)? .*|[0-9]+ warnings? generated\.)$' >&2
  echo "lint: clang-tidy found $(printf '%s\n' "$findings" | grep -c . || true) problem(s) in src/ and bench/" >&2
  exit 1
fi
echo "lint: clang-tidy clean over $count files of src/ and bench/"
