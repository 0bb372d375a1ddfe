#!/usr/bin/env bash
# The Python service kit, driven the way tavod drives a service: request
# lines into a pipe on descriptor 3, answer and event lines read from a
# pipe on descriptor 4.  Usage: python_kit_test.sh KIT_DIR
set -euo pipefail
kit=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/svc.py" <<'PY'
import os, signal, sys
import tavo_service

bus = tavo_service.Conn()
bus.publish("demo/started", "UPDATE", "start", {"pid": 0})
for req in bus:
    if req.method == "FAIL":
        bus.reply_error(req.id, 404, "no such item")
    elif req.method == "STOP":
        bus.reply(req.id, "bye")
        os.kill(os.getpid(), signal.SIGINT)  # as the daemon stops a service
    else:
        bus.reply(req.id, {"user": req.user, "method": req.method, "uri": req.uri,
                           "event": req.event, "data": req.data})
PY

big=$(head -c 200000 /dev/zero | tr '\0' x)  # one line over several reads
{
    printf '%s\n' '{"id":7,"user":"admin","method":"GET","uri":"demo/a","event":"","data":{"k":"\u003c&"}}'
    printf '%s\n' 'not json' '[1,2]' ''
    printf '{"id":8,"user":"u","method":"POST","uri":"demo/big","event":"e","data":"%s"}\n' "$big"
    printf '%s\n' '{"id":18446744073709551615,"user":"admin","method":"FAIL","uri":"demo/x","event":"","data":null}'
    printf '%s\n' '{"id":9,"user":"admin","method":"GET","uri":"demo/b","event":"","data":null}'
} > "$tmp/requests"

# Requests through a pipe on 3, answers through a pipe on 4, stdout and
# stderr apart.  The service reads to end of file and exits 0.
set +e
cat "$tmp/requests" |
    PYTHONPATH=$kit python3 "$tmp/svc.py" 3<&0 0</dev/null 4>&1 1>"$tmp/stdout" 2>"$tmp/stderr" |
    cat > "$tmp/answers"
status=("${PIPESTATUS[@]}")
set -e
[[ ${status[1]} == 0 ]] || { echo "service exited ${status[1]}"; cat "$tmp/stderr"; exit 1; }
[[ ! -s $tmp/stdout && ! -s $tmp/stderr ]] || { echo "unexpected output:"; cat "$tmp/stdout" "$tmp/stderr"; exit 1; }

cat > "$tmp/want" <<EOF2
{"uri":"demo/started","method":"UPDATE","event":"start","data":{"pid":0}}
{"id":7,"code":200,"result":{"user":"admin","method":"GET","uri":"demo/a","event":"","data":{"k":"<&"}}}
{"id":8,"code":200,"result":{"user":"u","method":"POST","uri":"demo/big","event":"e","data":"$big"}}
{"id":18446744073709551615,"code":404,"errorCode":404,"errorMsg":"no such item"}
{"id":9,"code":200,"result":{"user":"admin","method":"GET","uri":"demo/b","event":"","data":null}}
EOF2
if ! cmp -s "$tmp/want" "$tmp/answers"; then
    echo "answers differ:"; diff <(cut -c1-200 "$tmp/want") <(cut -c1-200 "$tmp/answers") || true
    exit 1
fi

# SIGINT, the daemon's stop, ends the service quietly: no traceback.
set +e
printf '%s\n' '{"id":1,"user":"admin","method":"STOP","uri":"demo/s","event":"","data":null}' |
    PYTHONPATH=$kit python3 "$tmp/svc.py" 3<&0 0</dev/null 4>&1 1>/dev/null 2>"$tmp/stderr" |
    cat > "$tmp/answers"
status=("${PIPESTATUS[@]}")
set -e
[[ ${status[1]} == 130 ]] || { echo "SIGINT: status ${status[1]}, want 130"; exit 1; }
[[ ! -s $tmp/stderr ]] || { echo "SIGINT: stderr:"; cat "$tmp/stderr"; exit 1; }
grep -qx '{"id":1,"code":200,"result":"bye"}' "$tmp/answers" || { echo "SIGINT: no answer"; exit 1; }
echo "python service kit: ok"
