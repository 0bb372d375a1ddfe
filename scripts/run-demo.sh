#!/usr/bin/env bash
# Installs what is missing, builds, and runs tavod in the foreground on a local
# TAVO_DIR (./.demo) with the example services, ready for tavo and curl.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build" ""

demo=${TAVO_DEMO_DIR:-$here/.demo}
mkdir -p "$demo/services"
cp "$here/examples/services/echo.service" "$here/examples/services/weather.service" "$demo/services/"
[ -f "$demo/tavo.conf" ] || cat > "$demo/tavo.conf" <<CONF
# The client's default remote is this daemon's unix socket; the daemon also
# listens with TLS on 127.0.0.1:8081 for certificate holders.
remotes:
  local:
    addr: "unix:$demo/tavo.sock"
  tls:
    addr: "127.0.0.1:8081"
listen-addr: "127.0.0.1:8081"
CONF

export TAVO_DIR=$demo
export PATH="$here/build/examples:$here/build/tavo:$PATH"
cat <<MSG

tavod is starting in the foreground (Ctrl-C stops it). In another shell:

  export TAVO_DIR=$demo PATH=$here/build/tavo:\$PATH
  tavo service list
  tavo get echo/hello name=world
  tavo subscribe weather/temperature
  curl --unix-socket $demo/tavo.sock -d '{"method":"GET","uri":"echo/hi"}' http://tavo/

MSG
exec "$here/build/tavod/tavod" serve
