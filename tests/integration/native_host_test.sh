#!/usr/bin/env bash
# Host mode as a browser starts it: with no app, with another program on the bridge's
# socket, and against the real running app.
set -euo pipefail
app=$1
probe="/usr/bin/python3 $(dirname "$0")/native_host_probe.py"
origin="chrome-extension://hjkmbcnlfeipgaodljbkoemcnbdapfkm/"
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; [ -n "${squat:-}" ] && kill "$squat" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
socket="$XDG_RUNTIME_DIR/orvendal.morvalen.desktop.ext-$(/usr/bin/python3 -c '
import hashlib, os
print(hashlib.sha256(b"tavimoro/v1/desktop/user/" + str(os.getuid()).encode()).digest()[:16].hex())')"

expect() {  # name expected actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2] got [$3]"; exit 1; fi
  echo "ok $1"
}
# Whether a probe's first line is a status reply. No pipe: a writer cut off by an early
# reader would fail the check under pipefail with the right answer in hand.
status_first() {
  [[ ${1%%$'\n'*} == *'"t":"status"'* ]]
}

# No app: one down notice, status 0.
expect "no app" $'{"t":"down"}\nexit 0' "$($probe "$app" none "$origin")"

# Another program holds the name: the down notice, and it receives nothing.
/usr/bin/python3 - "$socket" "$work/squatter.bytes" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(8)
c, _ = s.accept()
c.settimeout(3)
data = b""
try:
    while True:
        chunk = c.recv(65536)
        if not chunk: break
        data += chunk
except socket.timeout:
    pass
open(sys.argv[2], "wb").write(data)
PY
squat=$!
for _ in $(seq 1 50); do [ -S "$socket" ] && break; sleep 0.1; done
expect "squatter" $'{"t":"down"}\nexit 0' "$($probe "$app" status "$origin")"
wait "$squat" || true
squat=""
expect "squatter got nothing" 0 "$(stat -c %s "$work/squatter.bytes")"
rm -f "$socket"

# The real app: the extension's request reaches it and its answer comes back.
"$app" >"$work/app.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.2; done
[ -S "$socket" ] || { echo "the app never served the bridge"; cat "$work/app.log"; exit 1; }
out=$($probe "$app" status "$origin")
status_first "$out" || { echo "FAIL relay: $out"; exit 1; }
[[ $out == *'"id":1'* ]] || { echo "FAIL relay id: $out"; exit 1; }
expect "relay exit" "exit 0" "$(echo "$out" | tail -n1)"
ff=$($probe "$app" status "$HOME/.mozilla/native-messaging-hosts/orvendal.morvalen.desktop.json" companion-extension@morvalen.desktop)
status_first "$ff" || { echo "FAIL firefox relay: $ff"; exit 1; }
echo "ok firefox form"
# An origin the bridge does not know: the app closes the connection without a reply and
# the host ends by itself.
expect "unknown origin" "exit 0" "$($probe "$app" status "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/")"
# A browser that stopped reading does not make the host die of a broken pipe.
expect "reader gone" "exit 0" "$($probe "$app" gone "$origin")"
largest=$($probe "$app" largest "$origin")
status_first "$largest" || { echo "FAIL largest body: $largest"; exit 1; }
echo "ok largest body"
# A body over 65,536 bytes ends the host after what came before.
over=$($probe "$app" oversized "$origin")
expect "oversized ends the host" "exit 0" "$(echo "$over" | tail -n1)"
echo "ok"
