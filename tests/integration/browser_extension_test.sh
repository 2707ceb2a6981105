#!/usr/bin/env bash
# Debian's Chromium with an unpacked test extension reaches the running app through the
# native-messaging manifest the app itself registered, pairs with it once an account is signed
# in in its window, and hears the tray's lock; then, with the app gone, hears the host's down
# notice. The local account service takes its usual port on a network of the test's own.
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
source "$here/own_network.sh"
web=$(cd "$here/../../web" && pwd)
work=$(mktemp -d)
pid=""
service=""
browser_pidfile=$work/chromium.pid
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$service" ] && kill "$service" 2>/dev/null || true
  # Chromium leads a process group of its own; a driver that died leaves it behind.
  if [ -s "$browser_pidfile" ]; then kill -- "-$(cat "$browser_pidfile")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
# The program's stores: a keyring of this test's own on the session bus.
printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
(cd "$web" && exec node_modules/.bin/tsx fake-service/server.ts --host localhost --port 8787) >"$work/service.log" 2>&1 &
service=$!
socket="$XDG_RUNTIME_DIR/orvendal.morvalen.desktop.ext-$(/usr/bin/python3 -c '
import hashlib, os
print(hashlib.sha256(b"tavimoro/v1/desktop/user/" + str(os.getuid()).encode()).digest()[:16].hex())')"
# A session that ended well closed its browser; the file then names nothing of ours.
drive() { node "$here/browser_extension/drive.mjs" "$1" "$app" "$browser_pidfile" && rm -f "$browser_pidfile"; }

"$app" >"$work/app.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.2; done
[ -S "$socket" ] || { echo "the app never served the bridge"; cat "$work/app.log"; exit 1; }
drive up || { echo "--- app log"; cat "$work/app.log"; echo "--- service log"; tail -20 "$work/service.log"; exit 1; }

kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""
drive down
echo "ok"
