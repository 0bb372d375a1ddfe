#!/usr/bin/env bash
# Builds and runs every test: a plain build, an ASan+UBSan build, and a
# ThreadSanitizer build of the concurrent tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

run() { # dir sanitizer [ctest args...]
  local dir=$1 san=$2; shift 2
  echo "=== build $dir (${san:-plain})"
  "$here/scripts/setup.sh" "$dir" "$san"
  echo "=== test $dir (${san:-plain})"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

run "$here/build" ""
run "$here/build-asan" address
run "$here/build-tsan" thread -L concurrent
