#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP, each from outside to the real shell: the program ends with
# status 0 after the lock path ran (the bridge's keys forgotten and the extension told, the SSH
# agent locked) and its ready update installed, as "Salir" ends it.
set -uo pipefail
bin=$1
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
pid=""
trap 'if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null; fi; rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

for sig in TERM INT HUP; do
  run=$work/$sig
  mkdir -p "$run/home" "$run/run" && chmod 700 "$run/run"
  coproc APP { HOME=$run/home XDG_RUNTIME_DIR=$run/run XDG_DATA_HOME=$run/data XDG_CONFIG_HOME=$run/config \
    exec "$bin" "$run" 2>"$run/stderr"; }
  pid=$APP_PID
  line=""
  read -r -t 120 line <&"${APP[0]}"
  [ "$line" = ready ] || { cat "$run/stderr"; fail "SIG$sig: not ready ($line)"; }
  kill -s "$sig" "$pid"
  out=$(timeout 60 cat <&"${APP[0]}")
  wait "$pid"
  status=$?
  pid=""
  [ "$status" = 0 ] || { echo "$out"; tail -20 "$run/stderr"; fail "SIG$sig: exit status $status"; }
  grep -qx "bridge locked" <<<"$out" || { echo "$out"; fail "SIG$sig: the bridge kept its keys"; }
  grep -qx "agent locked" <<<"$out" || { echo "$out"; fail "SIG$sig: the SSH agent stayed unlocked"; }
  grep -q '"t":"locked"' "$run/frames" 2>/dev/null || fail "SIG$sig: the extension was not told the desktop locked"
  [ "$(cat "$run/installed")" = "new program 9.9.9" ] || fail "SIG$sig: the ready update was not installed"
  echo "SIG$sig: locked, extension told, update installed, exit 0"
done
