#!/usr/bin/env bash
# The framed app in the real web view, with gnome-keyring on a private session bus and the
# local account service on a free loopback port.
set -euo pipefail
bin=$1
web=$2
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
svc=""
# The web view's helper processes can outlive the test by a moment and still write their caches.
cleanup() {
  if [ -n "$svc" ]; then kill "$svc" 2>/dev/null || true; fi
  for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$work" 2>/dev/null && return 0; sleep 0.5; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$web" && exec node_modules/.bin/tsx fake-service/server.ts --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
svc=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/auth/config" && break
  sleep 0.1
done
export MORVALEN_TEST_SERVICE="http://127.0.0.1:$port" MORVALEN_TEST_WEB="$web"
dbus-run-session -- sh -c '
  printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$1"' sh "$bin" || { cat "$work/service.log"; exit 1; }
