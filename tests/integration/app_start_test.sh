#!/usr/bin/env bash
# Thirty starts of the real program in a row, each with WebKit's remote inspector on (it makes
# the GTK thread build most of GIO's classes while the start's Secret Service read runs on a
# worker): every one must show its main window. A start that shows none is reported with the
# stacks of its threads where gdb is installed.
set -euo pipefail
app=$1
starts=${MORVALEN_STARTS:-30}
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
pid=""
trap 'if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi; wait 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
shown() {
  xdotool search --onlyvisible --pid "$pid" --name '^Morvalen$' >/dev/null 2>&1
}

for i in $(seq 1 "$starts"); do
  run=$work/$i
  mkdir -p "$run/home" "$run/run" && chmod 700 "$run/run"
  HOME=$run/home XDG_RUNTIME_DIR=$run/run XDG_DATA_HOME=$run/data XDG_CONFIG_HOME=$run/config \
    WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$(free_port) "$app" >"$run/app.log" 2>&1 &
  pid=$!
  # A loaded machine is slow, not stuck: a minute before a start counts as hung.
  deadline=$((SECONDS + 60))
  until shown; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$run/app.log"; echo "start $i ended before its window showed"; exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "start $i showed no window in 60 s"
      if command -v gdb >/dev/null; then gdb -p "$pid" -batch -ex "thread apply all bt 20" 2>/dev/null | grep -E '^(Thread|#)'; fi
      exit 1
    fi
    sleep 0.1
  done
  # SIGTERM ends it through its exit path, with status 0.
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || { cat "$run/app.log"; echo "start $i: SIGTERM ended it with status $status"; exit 1; }
done
echo "$starts starts with the inspector on: every one showed its window"
