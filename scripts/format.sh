#!/usr/bin/env bash
# Formats our C++ sources with clang-format and the repository's
# .clang-format; --check only reports the files that differ and fails then
# (CI runs that). The layout follows Debian's clang-format, whose output
# differs a little from one major version to the next.
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; exit 1 if a file differs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "format.sh: unknown option $1" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "format.sh: clang-format is missing (scripts/deps.sh installs it)" >&2; exit 1; }

# The tracked sources in a checkout; every source under the folders otherwise.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'bench/*.h' 'tests/*.cpp' 'tests/*.h')
else
  mapfile -t files < <(find src bench tests -name '*.cpp' -o -name '*.h' | sort)
fi

if ! $check; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi
differing=()
for f in "${files[@]}"; do
  clang-format --style=file "$f" | cmp -s - "$f" || differing+=("$f")
done
if [[ ${#differing[@]} -ne 0 ]]; then
  printf 'format.sh: not formatted: %s\n' "${differing[@]}" >&2
  echo "format.sh: run scripts/format.sh to format them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
