#!/usr/bin/env bash
# A short, bounded libFuzzer run of the store reader, seeded with the
# repository's fixture store files (inputs are capped at 64 KiB to keep the run
# fast). Inputs that fail are kept in ARTIFACTS; the working corpus is removed.
#   run_fuzz.sh FUZZER FIXTURES ARTIFACTS [RUNS]
set -euo pipefail
fuzzer=$1 fixtures=$2 artifacts=$3 runs=${4:-20000}
mkdir -p "$artifacts"
fuzzer=$(realpath "$fuzzer") fixtures=$(realpath "$fixtures") artifacts=$(realpath "$artifacts")
work=$(mktemp -d "${TMPDIR:-/tmp}/riggle-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT  # the EXIT trap also runs when ctest stops the run
mkdir "$work/corpus"
for f in "$fixtures"/*/var/lib/docker/network/files/local-kv.db; do
  [ "$(stat -c %s "$f")" -le 1048576 ] || continue
  cp "$f" "$work/corpus/$(basename "$(dirname "$(dirname "$(dirname "$(dirname "$(dirname "$(dirname "$f")")")")")")")"
done
cd "$work"
# Not exec: the fuzzer runs as a child so that the EXIT trap removes $work.
rc=0
"$fuzzer" -artifact_prefix="$artifacts/" -runs="$runs" -max_total_time=15 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus || rc=$?
cd /
exit "$rc"
