#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the C++ sources of a build
# tree's compile_commands.json and fails on any finding.
# clang-tidy 16 (Debian's clang-tidy-16): 14 cannot parse libstdc++ 12's
# <expected>; 16 can once told it has the concepts that header tests for
# (the same flags the fuzz targets use). Neither knows -std=c++23 by that
# name, so the commands are read with c++2b instead.
#   scripts/tidy.sh [BUILD_DIR] [--all | --changed | --files SOURCE...]
# --changed (the default) checks the sources changed since main's last tag,
# plus the sources beside any changed header; --all checks every source;
# --files the sources named.
# Why not always --all: the whole tree (about 140 sources) took almost 15
# minutes on two shared cores, over 6 CPU-minutes: too long for every test
# run (scripts/test.sh runs the default). A change's handful of sources takes
# a minute or two (eight of them: 65 CPU-seconds). The base is main's newest
# tag, or the commit in scripts/tidy-base; move it forward after a clean-up
# or release (once the sources changed since are clean).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
mode=${2:---changed}
shift $(($# > 2 ? 2 : $#))
named=("$@")
tidy=$(command -v clang-tidy-16 || true)
if [[ -z $tidy ]]; then
  echo "tidy: clang-tidy-16 not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json (configure the tree first)" >&2
  exit 1
fi
cd "$here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every translation unit of the tree's own sources that the build compiles;
# the database copy in $work has the standard spelled the way clang knows.
mapfile -t units < <(python3 - "$build/compile_commands.json" "$here" "$work" <<'PY'
import json, os, sys
db, root, work = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
entries = json.load(open(db))
for e in entries:
    for key in ("command", "arguments"):
        if key in e:
            v = e[key]
            e[key] = (v.replace("-std=c++23", "-std=c++2b") if isinstance(v, str)
                      else ["-std=c++2b" if a == "-std=c++23" else a for a in v])
json.dump(entries, open(os.path.join(work, "compile_commands.json"), "w"))
seen = set()
for e in entries:
    f = os.path.realpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, root)
    if rel.startswith("..") or rel.startswith("build") or not rel.endswith(".cc"):
        continue
    if rel not in seen:
        seen.add(rel)
        print(rel)
PY
)

if [[ $mode == --files ]]; then
  units=("${named[@]}")
elif [[ $mode == --changed ]]; then
  # The base: the newest tag reachable from HEAD, else the commit named in
  # scripts/tidy-base (which travels with the tree where tags may not). A
  # clone whose history lacks the base (a shallow one) checks the sources of
  # its last commit only, so that the run stays short either way.
  base=$(git describe --tags --abbrev=0 HEAD 2>/dev/null || true)
  [[ -z $base && -f scripts/tidy-base ]] && base=$(tr -d '[:space:]' < scripts/tidy-base)
  if [[ -n $base ]] && git cat-file -e "$base^{commit}" 2>/dev/null; then
    mapfile -t changed < <(git diff --name-only "$base" -- '*.cc' '*.h')
    since="since $base"
  elif git rev-parse -q --verify HEAD~1 >/dev/null; then
    mapfile -t changed < <(git diff --name-only HEAD~1 -- '*.cc' '*.h')
    since="in the last commit (no base commit in this clone's history)"
  else
    changed=()
    since="(no history to compare with)"
  fi
  declare -A want=()
  for f in "${changed[@]}"; do
    want[${f%.*}]=1
  done
  picked=()
  for u in "${units[@]}"; do
    [[ -n ${want[${u%.*}]:-} ]] && picked+=("$u")
  done
  units=("${picked[@]}")
  echo "tidy: ${#units[@]} sources changed $since"
fi
((${#units[@]})) || { echo "tidy: nothing to check"; exit 0; }

log=$work/tidy.log
status=0
printf '%s\0' "${units[@]}" |
  xargs -0 -n 4 -P "$(nproc)" "$tidy" -p "$work" --quiet --warnings-as-errors='*' \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-builtin-macro-redefined \
    --extra-arg=-Wno-macro-redefined \
    --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 || status=$?
# The one redefinition above is ours, on purpose; it is not a finding.
findings=$(grep -E 'warning:|error:' "$log" | grep -v "'__cpp_concepts' macro redefined" | sort -u || true)
if [[ -n $findings ]]; then
  echo "$findings"
  status=1
elif ((status)) && ! grep -q "'__cpp_concepts' macro redefined" "$log"; then
  cat "$log" >&2
else
  status=0
fi
if ((status)); then
  echo "tidy: findings above (${#units[@]} sources)" >&2
  exit 1
fi
echo "tidy: clean (${#units[@]} sources)"
