#!/usr/bin/env bash
# The SSH sign benchmark through the page (see README.md): the local account service, an Ed25519
# key made by ssh-keygen and given to OpenSSH's ssh-agent, a session bus with a keyring, Xvfb when
# there is no display; then the program, which imports the same key into the page.
#   bench/ssh_agent/run.sh [build dir] [requests]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
requests=${2:-1000}
bin=${SIGN_LATENCY_BIN:-$build/bench/ssh_agent/ssh_agent_sign_latency}  # another build of it, for A/B runs
[ -x "$bin" ] || { echo "not built: ninja -C $build ssh_agent_sign_latency"; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if [ -z "${DISPLAY:-}" ]; then  # a display number of its own, claimed through Xvfb's lock file
  . "$root/bench/claim_display.sh"
  claim_display "$work" -screen 0 1280x900x24 -nolisten tcp || exit 2
  pids+=("$claimed_xvfb")
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$root/web" && exec node_modules/.bin/tsx fake-service/server.ts --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/auth/config" && break
  sleep 0.1
done
export MORVALEN_TEST_SERVICE="http://127.0.0.1:$port"

ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/key" || exit 2
export MORVALEN_BENCH_KEY=$work/key MORVALEN_BENCH_OPENSSH_SOCK=$work/openssh.sock
ssh-agent -D -a "$MORVALEN_BENCH_OPENSSH_SOCK" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$MORVALEN_BENCH_OPENSSH_SOCK" ] && break; sleep 0.05; done
SSH_AUTH_SOCK=$MORVALEN_BENCH_OPENSSH_SOCK ssh-add -q "$work/key" 2>/dev/null || { echo "ssh-add failed"; exit 2; }

dbus-run-session -- sh -c '
  printf %s morvalen-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$bin" "$requests" 2>"$work/stderr.log"
rc=$?
[ "$rc" -le 1 ] || { echo "the benchmark failed ($rc):"; grep -v '^command ' "$work/stderr.log" | tail -30; tail -5 "$work/service.log"; }
exit $rc
