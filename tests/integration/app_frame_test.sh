#!/usr/bin/env bash
# The framed app in the real web view, with gnome-keyring on a private session bus and the
# local account service on a free loopback port.
set -euo pipefail
bin=$1
web=$2
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$web" && exec node_modules/.bin/tsx fake-service/server.ts --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
svc=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/auth/config" && break
  sleep 0.1
done
export MORVALEN_TEST_SERVICE="http://127.0.0.1:$port"
dbus-run-session -- sh -c '
  printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$1"' sh "$bin" || { cat "$work/service.log"; exit 1; }
