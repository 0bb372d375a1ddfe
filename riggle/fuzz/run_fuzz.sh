#!/usr/bin/env bash
# A short, bounded libFuzzer run of the store reader, seeded with the fixture
# store files (the 25 MB one is left out, and inputs are capped at 64 KiB, to keep
# the run fast).
# Inputs that fail are kept in ARTIFACTS.
#   run_fuzz.sh FUZZER FIXTURES ARTIFACTS [RUNS]
set -euo pipefail
fuzzer=$1 fixtures=$2 artifacts=$3 runs=${4:-20000}
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
for f in "$fixtures"/*/var/lib/docker/network/files/local-kv.db; do
  [ "$(stat -c %s "$f")" -le 1048576 ] || continue
  cp "$f" "$work/corpus/$(basename "$(dirname "$(dirname "$(dirname "$(dirname "$(dirname "$(dirname "$f")")")")")")")"
done
cd "$work"
exec "$fuzzer" -artifact_prefix="$artifacts/" -runs="$runs" -max_total_time=15 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus
