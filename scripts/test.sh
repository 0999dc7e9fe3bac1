#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   --werror     warnings are errors
#   --release    the Release build, which packages are made from (its own
#                build folder)
#   --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (its own
#                build folder; the sanitizer options are the test preset's)
#   --tsan       ThreadSanitizer build of the threaded tests only (label
#                "threads"), and those tests
# Each test executable runs as one or a few processes; every case's result
# is in <build>/test-results as JUnit XML, and the last line counts them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
preset=default
for arg in "$@"; do
  case "$arg" in
    --werror) cmake_args+=(-DQUORBEL_WERROR=ON) ;;
    --release) preset=release ;;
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
results="$root/build/$preset/test-results"
rm -rf "$results"
ctest --preset "$preset" -j "$(nproc)"
python3 - "$results" <<'PY'
import glob, sys, xml.etree.ElementTree as ET
counts = {"passed": 0, "skipped": 0, "failed": 0}
skipped = []
for path in sorted(glob.glob(sys.argv[1] + "/*.xml")):
    for case in ET.parse(path).iter("testcase"):
        if case.get("result") == "suppressed":  # filtered out or disabled
            continue
        if case.find("failure") is not None:
            counts["failed"] += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            counts["skipped"] += 1
            skipped.append(case.get("classname") + "." + case.get("name"))
        else:
            counts["passed"] += 1
for name in skipped:
    print("skipped: " + name)
print("test.sh: {passed} cases passed, {skipped} skipped, {failed} failed".format(**counts))
PY
