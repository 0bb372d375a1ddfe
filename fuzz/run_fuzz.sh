#!/usr/bin/env bash
# A bounded libFuzzer run of one target, seeded from its corpus folder in the
# repository (copied: new inputs never land in the source tree). Inputs that
# crash are kept in ARTIFACTS.
#   run_fuzz.sh FUZZER SEEDS ARTIFACTS [SECONDS] [-- extra libFuzzer options]
set -euo pipefail
fuzzer=$(realpath "$1") seeds=$(realpath "$2") artifacts=$3 seconds=${4:-15}
shift $(($# < 4 ? $# : 4))
[ "${1:-}" = "--" ] && shift
mkdir -p "$artifacts"
artifacts=$(realpath "$artifacts")
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT  # the EXIT trap also runs when ctest stops the run
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
cd "$work"
# The fuzzer runs as a child (not exec) so that the EXIT trap removes $work.
rc=0
"$fuzzer" -artifact_prefix="$artifacts/" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$@" corpus || rc=$?
cd /
exit "$rc"
