#!/usr/bin/env bash
# Installs the Debian packages this project needs (only those missing), then
# configures and builds one tree.
#   Usage: scripts/setup.sh [BUILD_DIR] [SANITIZER] [configure]
#   SANITIZER: empty, "address" (ASan+UBSan) or "thread".
#   configure: stop after the configuration (the style checks want only the
#   tools and the tree's compile commands).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
sanitize=${2:-}
step=${3:-build}

packages=(g++ cmake ninja-build mold pkg-config
          libboost1.81-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev clang-16 libclang-rt-16-dev curl iproute2 util-linux procps openssl
          dpkg-dev systemd groff man-db bash-completion python3 python3-prometheus-client
          file binutils clang-tidy-16 clang-format-14)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S "$here" -B "$build" -G Ninja -DTAVO_SANITIZE="$sanitize" >/dev/null
[[ $step == configure ]] && exit 0
cmake --build "$build" -j"$(nproc)"
