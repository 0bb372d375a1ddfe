#!/usr/bin/env bash
# Checks the style, then builds and runs every test: a plain build and an
# ASan+UBSan build of the whole tree, then a ThreadSanitizer build of the
# concurrent parts (the concurrency kit, the service runtime and relay, the
# daemon end to end).
#
# The format check and clang-tidy run first and are recorded like a tree.
# Every step runs even when an earlier one failed, so one run shows all that
# is wrong; each step's summary is printed at the end, and the script fails if
# any step did.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

declare -a names=() results=()
total_pass=0 total_fail=0
record() {  # record NAME STATUS
  names+=("$1")
  if [ "$2" -eq 0 ]; then results+=("passed"); else results+=("FAILED"); fi
}
# ctest, with its counts added to the totals ("N tests failed out of M").
run_ctest() {  # run_ctest DIR ARGS...
  local dir=$1 log status line failed total
  shift
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  line=$(grep -E 'tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    total_fail=$((total_fail + failed)) total_pass=$((total_pass + total - failed))
  fi
  return "$status"
}

# The packages are installed once, by the first setup (here, for the style
# checks); a failure there (no package archive) fails every step after it.
echo "=== style"
# clang-tidy reads the plain tree's compile commands: configured, not built.
if "$here/scripts/setup.sh" "$here/build" "" configure; then
  "$here/scripts/format-check.sh"
  record "format check" $?
  # The sources changed since main's last tag; scripts/tidy.sh says why.
  "$here/scripts/tidy.sh" "$here/build"
  record "clang-tidy" $?
else
  record "style (setup)" 1
fi

echo "=== plain build"
if "$here/scripts/setup.sh" "$here/build" ""; then
  run_ctest "$here/build"
  record "plain" $?
else
  record "plain (build)" 1
fi

echo "=== ASan+UBSan build"
if "$here/scripts/setup.sh" "$here/build-asan" address; then
  # The fuzz targets are built with clang and its sanitizers whatever the
  # tree, and the package is built from the plain tree: the plain tree's run
  # of them is enough.
  run_ctest "$here/build-asan" -LE 'fuzz|packaging'
  record "ASan+UBSan" $?
else
  record "ASan+UBSan (build)" 1
fi

echo "=== ThreadSanitizer build (concurrent tests)"
# The daemon and services run as child processes whose reports would only
# reach their logs: collect every report in files and fail on any.
reports="$here/build-tsan/tsan-reports"
if cmake -S "$here" -B "$here/build-tsan" -G Ninja -DTAVO_SANITIZE=thread \
     -DTAVO_DIRS="middleware;tavod;examples;tests" >/dev/null &&
   cmake --build "$here/build-tsan" -j"$jobs" --target concurrent_tests; then
  rm -rf "$reports" && mkdir -p "$reports"
  TSAN_OPTIONS="log_path=$reports/report" run_ctest "$here/build-tsan" -L concurrent
  status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"; cat "$reports"/report*
    status=1
  fi
  record "ThreadSanitizer" $status
else
  record "ThreadSanitizer (build)" 1
fi

echo
echo "=== summary"
failed=0
for i in "${!names[@]}"; do
  printf '%-28s %s\n' "${names[$i]}" "${results[$i]}"
  [ "${results[$i]}" = passed ] || failed=1
done
echo "tests: $total_pass passed, $total_fail failed"
exit $failed
