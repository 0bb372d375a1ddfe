#!/usr/bin/env bash
# Fails when a tracked C/C++ file differs from what .clang-format makes of it.
# Uses clang-format 14 (Debian's clang-format-14; scripts/setup.sh installs it)
# so that every machine formats alike.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $fmt ]]; then
  echo "format-check: clang-format not found (scripts/setup.sh installs clang-format-14)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h')
((${#files[@]})) || exit 0
if ! "$fmt" --dry-run -Werror --style=file "${files[@]}"; then
  echo "format-check: run $fmt -i on the files above" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
