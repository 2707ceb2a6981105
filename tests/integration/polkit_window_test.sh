#!/usr/bin/env bash
# The biometric unlock and the presence approvals in the real window (polkit_window_test): the local
# account service on a port of its own, a throw-away home, gnome-keyring on a private session bus;
# the test starts the polkit authority itself.
set -uo pipefail
bin=$1
web=$2
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
svc=""
cleanup() {
  [ -n "$svc" ] && kill "$svc" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export MORVALEN_PHASE_DIR=$work/phase MORVALEN_WEB=$web
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$MORVALEN_PHASE_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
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
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  exec "$1"' sh "$bin" >"$work/test.log" 2>&1
rc=$?
grep -E '^\[ +(OK|FAILED|PASSED) |Failure|Expected|Which is|error' "$work/test.log" | head -80
[ "$rc" = 0 ] || { tail -40 "$work/test.log"; tail -20 "$work/service.log"; }
exit $rc
