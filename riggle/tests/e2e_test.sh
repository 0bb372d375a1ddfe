#!/usr/bin/env bash
# End-to-end checks of the riggle program: it is copied to <tmp>/opt/pkg/bin/riggle
# and finds its store two levels above itself. The listing runs over the
# committed fixtures and over the cases GENERATOR writes (the large stores).
#   e2e_test.sh BINARY FIXTURES CASE [GENERATOR]   (CASE: listing | lock-held | lock-released)
set -euo pipefail
bin=$1 fixtures=$2 case=$3 generator=${4:-}
tmp=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
umask 022
fail() { echo "FAIL: $*" >&2; exit 1; }

pkg=$tmp/opt/pkg
mkdir -p "$pkg/bin"
cp "$bin" "$pkg/bin/riggle"
plain=$pkg/var/lib/docker/network/files
system=$pkg/system-docker/network/files

place() { # fixture (a name in FIXTURES, or a case folder) dir
  rm -rf "$pkg/var" "$pkg/system-docker"
  mkdir -p "$2"
  local src=$1
  [ -d "$src/var" ] || src=$fixtures/$1
  cp "$src/var/lib/docker/network/files/local-kv.db" "$2/local-kv.db"
  chmod 0644 "$2/local-kv.db"
}

run() { # args... ; sets out, err, rc
  set +e
  "$pkg/bin/riggle" "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  set -e
  out=$(cat "$tmp/out"; echo x); out=${out%x}
  err=$(cat "$tmp/err")
}

expect_listing() { # fixture-dir switch...
  local fixture=$1; shift
  if ! cmp -s "$tmp/out" "$fixture/expected.txt"; then
    fail "$(basename "$fixture") $*: stdout '$(head -c 200 "$tmp/out")' differs from expected.txt"
  fi
}

case $case in
listing)
  dirs=("$fixtures"/*/)
  if [ -n "$generator" ]; then
    "$generator" "$tmp/generated" || fail "$generator could not write the generated cases"
    dirs+=("$tmp/generated"/*/)
  fi
  for dir in "${dirs[@]}"; do
    dir=${dir%/} f=$(basename "$dir")
    [ -e "$dir/var" ] || continue
    for sw in "" --system-docker; do
      # The large stores are read once; their content is checked by the unit tests too.
      [[ $f == d-large* ]] && [ -n "$sw" ] && continue
      if [ -z "$sw" ]; then place "$dir" "$plain"; else place "$dir" "$system"; fi
      run $sw briding-devices
      expect_listing "$dir" $sw
      # An empty expected.txt: the listing fails, with a report on stderr.
      if [ ! -s "$dir/expected.txt" ]; then
        [ "$rc" = 1 ] || fail "$f: status $rc, want 1"
        [ -n "$err" ] || fail "$f: no report on stderr"
      else
        [ "$rc" = 0 ] || fail "$f $sw: status $rc ($err)"
        [ -z "$err" ] || fail "$f $sw: stderr: $err"
      fi
    done
  done

  # The switch picks the directory: the other one is created empty.
  place a-basic "$system"
  run briding-devices
  [ "$out" = $'\n' ] && [ -f "$plain/local-kv.db" ] || fail "plain run did not use $plain"
  run --system-docker briding-devices
  [ "$out" = $'br-1a2b\n' ] || fail "system-docker run: '$out'"

  # Invoked by a relative path from the installation directory.
  place a-basic "$plain"
  out=$(cd "$pkg" && ./bin/riggle briding-devices)
  [ "$out" = br-1a2b ] || fail "relative invocation: '$out'"

  # A missing store is created: directories 0750, file 0644, a valid empty store.
  rm -rf "$pkg/var" "$pkg/system-docker"
  run briding-devices
  [ "$rc" = 0 ] && [ "$out" = $'\n' ] || fail "missing store: status $rc, '$out' ($err)"
  for d in var var/lib var/lib/docker var/lib/docker/network var/lib/docker/network/files; do
    [ "$(stat -c %a "$pkg/$d")" = 750 ] || fail "$d has mode $(stat -c %a "$pkg/$d")"
  done
  [ "$(stat -c %a "$plain/local-kv.db")" = 644 ] || fail "store file mode"
  if [ "$(getconf PAGESIZE)" = 4096 ]; then
    cmp -s "$plain/local-kv.db" "$fixtures/c-fresh-empty/var/lib/docker/network/files/local-kv.db" ||
      fail "created store differs from a fresh store of the library"
  fi
  run briding-devices
  [ "$rc" = 0 ] && [ "$out" = $'\n' ] || fail "second run on the created store: '$out' ($err)"

  # A store that cannot be opened: one line on stderr ending with its path.
  rm -rf "$pkg/var"; mkdir -p "$plain/local-kv.db"
  run briding-devices
  [ "$rc" = 1 ] && [ -z "$out" ] || fail "unopenable store: status $rc, '$out'"
  [ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "report is not one line: $err"
  case $err in "Cannot connect to boltdb store"*" at $plain/local-kv.db") ;; *) fail "report: $err" ;; esac

  # Help, version, unknown command.
  run
  [ "$rc" = 0 ] && [[ $out == NAME:* ]] && [[ $out == *"briding-devices  list bridging device's name"* ]] ||
    fail "help: $out"
  [[ $out == *"--system-docker  using system-docker"* ]] || fail "help lacks the switch: $out"
  run --version
  [ "$out" = $'riggle version 0.1\n' ] || fail "version: '$out'"
  run bogus
  [ "$rc" = 0 ] && [ "$out" = $'riggle: command "bogus" not found.\n' ] || fail "not found: '$out'"
  run --bogus
  [ "$rc" = 0 ] && [[ $out == "Incorrect Usage. flag provided but not defined: -bogus"* ]] ||
    fail "bad switch: $rc '$out'"
  ;;

lock-held|lock-released)
  place a-basic "$plain"
  if [ "$case" = lock-held ]; then hold=12; else hold=1; fi
  # One process holds LOCK_EX on the store file (flock, as the library takes it).
  bash -c 'exec 9<>"$1"; flock -x 9; : >"$2"; exec sleep "$3"' _ "$plain/local-kv.db" "$tmp/ready" "$hold" &
  holder=$!
  for _ in $(seq 100); do [ -e "$tmp/ready" ] && break; sleep 0.05; done
  [ -e "$tmp/ready" ] || fail "lock holder did not start"
  start=$(date +%s%N)
  run briding-devices
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ "$case" = lock-held ]; then
    [ "$rc" = 1 ] && [ -z "$out" ] || fail "held lock: status $rc, '$out'"
    case $err in "Cannot connect to boltdb store"*" at $plain/local-kv.db") ;; *) fail "report: $err" ;; esac
    (( ms >= 2500 && ms < 10000 )) || fail "gave up after $ms ms"
  else
    [ "$rc" = 0 ] && [ "$out" = $'br-1a2b\n' ] || fail "released lock: status $rc '$out' ($err)"
    (( ms >= 500 )) || fail "did not wait for the lock ($ms ms)"
  fi
  ;;
*) fail "unknown case $case" ;;
esac
echo "ok $case"
