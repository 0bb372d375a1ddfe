#!/usr/bin/env bash
# Builds and runs every test: a plain build and an ASan+UBSan build of the
# whole tree, then a ThreadSanitizer build of the concurrent parts (the
# concurrency kit, the service runtime and relay, the daemon end to end).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

echo "=== plain build"
"$here/scripts/setup.sh" "$here/build" ""
(cd "$here/build" && ctest --output-on-failure -j"$jobs")

echo "=== ASan+UBSan build"
"$here/scripts/setup.sh" "$here/build-asan" address
(cd "$here/build-asan" && ctest --output-on-failure -j"$jobs")

echo "=== ThreadSanitizer build (concurrent tests)"
cmake -S "$here" -B "$here/build-tsan" -G Ninja -DTAVO_SANITIZE=thread \
  -DTAVO_DIRS="middleware;tavod;examples;tests" >/dev/null
cmake --build "$here/build-tsan" -j"$jobs"
# The daemon and services run as child processes whose reports would only
# reach their logs: collect every report in files and fail on any.
reports="$here/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
(cd "$here/build-tsan" && TSAN_OPTIONS="log_path=$reports/report" ctest --output-on-failure -j"$jobs" -L concurrent)
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:"; cat "$reports"/report*
  exit 1
fi
