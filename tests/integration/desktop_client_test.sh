#!/usr/bin/env bash
# The desktop client test three times over one data folder, with gnome-keyring on a private
# session bus and the local account service on a free loopback port; the keyring is locked
# before the third run.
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
  MORVALEN_PHASE=first "$1" && MORVALEN_PHASE=second "$1" &&
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null &&
  MORVALEN_PHASE=third "$1"' sh "$bin" || { cat "$work/service.log"; exit 1; }
