# Shared by the agent's peer tests: a private runtime folder and the agent host.
work=$(mktemp -d -t morvalen-agent-peer-XXXXXX)
chmod 700 "$work"
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -m 700 "$XDG_RUNTIME_DIR" "$HOME"
sock=$XDG_RUNTIME_DIR/orvendal.morvalen.desktop.ssh-agent.sock
host_pid=""
cleanups=()
cleanup() {
  local c
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; [ -f "$work/host.log" ] && sed 's/^/host: /' "$work/host.log" | tail -20; exit 1; }

wait_state() {  # text
  local _
  for _ in $(seq 1 200); do
    [ "$(cat "$work/state" 2>/dev/null)" = "$1" ] && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "agent host ended early"
    sleep 0.05
  done
  fail "agent host never reported $1"
}

start_host() {  # host binary
  "$1" "$work/key.pub" "$work/state" >"$work/host.log" 2>&1 &
  host_pid=$!
  wait_state ready
  [ -S "$sock" ] || fail "no agent socket at $sock"
}
