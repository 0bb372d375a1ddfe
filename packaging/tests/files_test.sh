#!/usr/bin/env bash
# The installed pieces in their source form: every manual page renders
# without a warning, the bash completion completes, the systemd unit passes
# systemd-analyze.  Usage: files_test.sh SOURCE_DIR [TAVOD_BINARY]
set -euo pipefail
src=$1
tavod_bin=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Manual pages: groff in its strictest warning mode, then man itself.
pages=(tavo.1 tavo.service.5 tavo-protocol.7 tavod.8 vexil.8 riggle.8)
for page in "${pages[@]}"; do
    f=$src/docs/man/$page
    [[ -f $f ]] || fail "missing manual page $page"
    groff -t -ww -man -z "$f" 2>"$tmp/err" || fail "groff failed on $page"
    [[ ! -s $tmp/err ]] || fail "groff warns on $page: $(cat "$tmp/err")"
    MANWIDTH=80 man --warnings -l "$f" >"$tmp/out" 2>"$tmp/err" || fail "man failed on $page"
    [[ ! -s $tmp/err ]] || fail "man warns on $page: $(cat "$tmp/err")"
    grep -q "^NAME" "$tmp/out" || fail "$page renders without NAME"
done

# Bash completion, with a stand-in tavo that answers "service list" with the
# daemon's table, so that service names come from where they would.
mkdir "$tmp/bin"
cat > "$tmp/bin/tavo" <<'SH'
#!/bin/sh
[ "$1 $2" = "service list" ] || exit 1
cat <<'TABLE'
+--------------+---------+----------------------------+
| SERVICE NAME |  STATE  |            EXEC            |
+--------------+---------+----------------------------+
| echo         | running | /usr/lib/tavo/tavo-echo    |
| weather      | stopped | /usr/lib/tavo/tavo-weather |
|              |         | --verbose                  |
|           42 | stopped | x                          |
+--------------+---------+----------------------------+
TABLE
SH
chmod +x "$tmp/bin/tavo"
complete_words() {  # complete_words WORD... ; the last word is the one completed
    PATH=$tmp/bin:$PATH bash -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _tavo; for w in "${COMPREPLY[@]}"; do printf "%s\n" "$w"; done | LC_ALL=C sort | tr "\n" " "' \
        _ "$src/packaging/tavo.bash-completion" "$@"
}
check() {  # check "WANT" WORD...
    local want=$1; shift
    local got; got=$(complete_words "$@")
    [[ $got == "$want" ]] || fail "completing '$*': got '$got', want '$want'"
}
check "service " tavo ser
check "delete genkey get help monitor post profile put service subscribe version " tavo ""
check "monitor " tavo mon
check "echo/ " tavo monitor ec
check "--delete --help --recursive -d -h -r " tavo profile -
check "--force " tavo genkey --f
check "-f " tavo genkey -f
check "list reload stop " tavo service ""
check "stop " tavo service st
check "42 echo weather " tavo service stop ""
check "echo " tavo service stop e
check "weather/ " tavo get w
check "echo/ " tavo subscribe -- ec
check "" tavo get echo/
check "" tavo get echo/x ""
check "service " tavo help se

# The unit: systemd-analyze checks it with ExecStart at the built daemon
# (the packaged path, /usr/sbin/tavod, does not exist on a build machine).
if [[ -n $tavod_bin ]] && command -v systemd-analyze >/dev/null; then
    sed "s|@TAVO_SBINDIR@/tavod|$tavod_bin|" "$src/packaging/tavod.service.in" > "$tmp/tavod.service"
    grep -q "^ExecStart=$tavod_bin serve$" "$tmp/tavod.service" || fail "unit: ExecStart not substituted"
    SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$tmp/tavod.service" >"$tmp/out" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$tmp/out")"
    # Only this unit's own lines count; the host's other units are not ours.
    if grep -i "tavod.service" "$tmp/out"; then fail "systemd-analyze warns about the unit"; fi
fi
echo "manual pages, completion, unit: ok"
