#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as dpkg would
# install it: control fields, the exact file list with modes, files that
# name each other, the programs running from where they land, the maintainer
# scripts against a throw-away root ($DPKG_ROOT), and the unit through
# systemd-analyze.  Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/out/tavo_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "want one tavo_*.deb, got: $(ls "$tmp/out")"
deb=${debs[0]}

# Control fields.
[[ $(dpkg-deb -f "$deb" Package) == tavo ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == 0.1 ]] || fail "version"
[[ $(dpkg-deb -f "$deb" Maintainer) == *@* ]] || fail "maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 libyaml-cpp0.7; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

# The exact list of files and links, with modes; directories aside.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort >"$tmp/got"
LC_ALL=C sort >"$tmp/want" <<'LIST'
-rwxr-xr-x root/root ./usr/sbin/tavod
-rwxr-xr-x root/root ./usr/sbin/vexil
-rwxr-xr-x root/root ./usr/sbin/riggle
-rwxr-xr-x root/root ./usr/bin/tavo
-rwxr-xr-x root/root ./usr/lib/tavo/tavo-echo
-rwxr-xr-x root/root ./usr/lib/tavo/tavo-weather
-rw-r--r-- root/root ./usr/lib/systemd/system/tavod.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/tavo
-rw-r--r-- root/root ./usr/share/doc/tavo/README.md
-rw-r--r-- root/root ./usr/share/doc/tavo/service-kit.md
-rw-r--r-- root/root ./usr/share/man/man1/tavo.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/tavo.service.5.gz
-rw-r--r-- root/root ./usr/share/man/man7/tavo-protocol.7.gz
-rw-r--r-- root/root ./usr/share/man/man8/riggle.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/tavod.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/vexil.8.gz
-rw-r--r-- root/root ./usr/share/tavo/examples/services/echo.service
-rw-r--r-- root/root ./usr/share/tavo/examples/services/weather.service
-rw-r--r-- root/root ./usr/share/tavo/kit/tavo_service.h
-rw-r--r-- root/root ./usr/share/tavo/kit/tavo_service.py
LIST
diff "$tmp/want" "$tmp/got" >"$tmp/diff" || { cat "$tmp/diff"; fail "file list (< wanted, > packaged)"; }
! dpkg-deb -c "$deb" | grep -Ei 'tarnlink|kwint|_test|bench' || fail "a stand-in or test is packaged"

# Installed files that name programs name them where they are installed.
x=$tmp/root
dpkg-deb -x "$deb" "$x"
grep -qx 'ExecStart=/usr/sbin/tavod serve' "$x/usr/lib/systemd/system/tavod.service" || fail "unit ExecStart"
for svc in echo weather; do
    grep -Eq "^ExecStart = /usr/lib/tavo/tavo-$svc\b" "$x/usr/share/tavo/examples/services/$svc.service" ||
        fail "$svc.service ExecStart: $(grep ExecStart "$x/usr/share/tavo/examples/services/$svc.service")"
done

# The programs run from where they land (stripped, with the host's libraries).
[[ $("$x/usr/sbin/tavod" --version) == 0.1 ]] || fail "tavod --version"
[[ $("$x/usr/bin/tavo" --version) == 0.1 ]] || fail "tavo --version"
[[ $("$x/usr/sbin/riggle" --version) == *0.1* ]] || fail "riggle --version"
answer=$(printf '{"id":3,"user":"admin","method":"GET","uri":"echo/x","event":"","data":null}\n' |
    "$x/usr/lib/tavo/tavo-echo" 3<&0 0</dev/null 4>&1)
[[ $answer == '{'*'"id":3'* ]] || fail "tavo-echo answers: $answer"
for page in "$x"/usr/share/man/man*/*.gz; do
    MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$tmp/err" && [[ ! -s $tmp/err ]] ||
        fail "man $page: $(cat "$tmp/err")"
done

# The unit as packaged; systemd-analyze checks ExecStart on the host, so a
# copy points it at the packaged daemon in the extracted tree.
if command -v systemd-analyze >/dev/null; then
    sed "s|^ExecStart=/usr/sbin/tavod |ExecStart=$x/usr/sbin/tavod |" \
        "$x/usr/lib/systemd/system/tavod.service" >"$tmp/tavod.service"
    SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$tmp/tavod.service" >"$tmp/analyze.log" 2>&1 ||
        fail "systemd-analyze: $(cat "$tmp/analyze.log")"
    if grep -i "tavod.service" "$tmp/analyze.log"; then fail "systemd-analyze warns about the unit"; fi
fi

# Maintainer scripts, executable, against a throw-away root.
ctl=$tmp/control
dpkg-deb -e "$deb" "$ctl"
for s in postinst prerm postrm; do
    [[ $(stat -c %a "$ctl/$s") == 755 ]] || fail "$s mode"
    sh -n "$ctl/$s" || fail "$s syntax"
done
r=$tmp/target
mkdir -p "$r/var/log"
mode() { stat -c %a "$r$1"; }
DPKG_ROOT=$r sh "$ctl/postinst" configure "" || fail "postinst configure"
for d in /etc/tavo:755 /etc/tavo/services:755 /etc/tavo/keys:700 /var/lib/tavo:700 /var/log/harbela:755; do
    [[ $(mode "${d%:*}") == "${d#*:}" ]] || fail "postinst: ${d%:*} has mode $(mode "${d%:*}"), want ${d#*:}"
done
grep -q 'addr: "unix:/var/run/tavo.sock"' "$r/etc/tavo/tavo.conf" || fail "postinst: tavo.conf"

# Reconfiguring (an upgrade) keeps what the host made of them.
echo mine >"$r/etc/tavo/tavo.conf"
touch "$r/etc/tavo/keys/server.key" "$r/var/lib/tavo/profile-admin.json"
chmod 750 "$r/etc/tavo/services"
DPKG_ROOT=$r sh "$ctl/postinst" configure 0.1 || fail "postinst upgrade"
[[ $(cat "$r/etc/tavo/tavo.conf") == mine ]] || fail "postinst replaced tavo.conf"
[[ $(mode /etc/tavo/services) == 750 ]] || fail "postinst reset a mode"

# remove keeps keys, profiles and configuration; purge deletes tavo's own.
DPKG_ROOT=$r sh "$ctl/prerm" remove || fail "prerm remove"
DPKG_ROOT=$r sh "$ctl/postrm" remove || fail "postrm remove"
for f in /etc/tavo/tavo.conf /etc/tavo/keys/server.key /var/lib/tavo/profile-admin.json; do
    [[ -e $r$f ]] || fail "postrm remove deleted $f"
done
DPKG_ROOT=$r sh "$ctl/postrm" purge || fail "postrm purge"
[[ ! -e $r/etc/tavo && ! -e $r/var/lib/tavo ]] || fail "postrm purge left /etc/tavo or /var/lib/tavo"
[[ -d $r/var/log/harbela ]] || fail "postrm purge removed the shared log directory"
! DPKG_ROOT=$r sh "$ctl/postinst" frobnicate 2>/dev/null || fail "postinst accepts an unknown action"
echo "package $(basename "$deb"): ok"
