#!/usr/bin/env bash
# The real program under X: the main window shows the embedded page, closing it only
# hides it, and a second launch exits 0 and brings the first one's window back, even
# while another client sits silent on the instance socket.
set -euo pipefail
app=$1
close_tool=$2
artifacts=$3
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
pid=""
silent=""
trap 'kill $pid $silent 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$artifacts"
fail() { echo "$*"; cat "$work/app.log"; exit 1; }

# wait_until SECONDS COMMAND...: true as soon as the command succeeds. A loaded
# machine is slow, not wrong, so every wait is for a condition, with room to spare.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

"$app" >"$work/app.log" 2>&1 &
pid=$!

# xdotool's search ends with an X error when some other window on the shared display
# goes away while it looks: such a run says nothing, so it is asked again.
visible_main() {
  local out
  for _ in 1 2 3 4 5; do
    if out=$(xdotool search --onlyvisible --pid "$pid" --name '^Morvalen$' 2>"$work/xdotool.err"); then
      echo "$out" | head -n1
      return 0
    fi
    grep -q "X Error" "$work/xdotool.err" || return 0  # nothing found
  done
  return 1
}
wid=""
main_shown() { wid=$(visible_main) && [ -n "$wid" ]; }
main_hidden() { local w; w=$(visible_main) && [ -z "$w" ]; }

wait_until 30 main_shown || fail "main window never appeared"

# The page has rendered once the window holds dark text on its light background.
rendered() {
  import -window "$wid" "$artifacts/main-window.png" 2>/dev/null || return 1
  dark=$(convert "$artifacts/main-window.png" -colorspace gray -threshold 50% -negate -format '%[fx:mean]' info: 2>/dev/null || echo 0)
  awk -v d="$dark" 'BEGIN { exit !(d > 0.0005 && d < 0.2) }'
}
dark=0
wait_until 30 rendered || fail "embedded page did not render (dark share $dark)"
echo "page rendered; screenshot in $artifacts/main-window.png"

"$close_tool" "$wid"
wait_until 20 main_hidden || fail "closing did not hide the main window"
kill -0 "$pid" || fail "closing the main window ended the program"

# A client that connects to the instance socket and never says a word.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
time.sleep(600)' "$XDG_RUNTIME_DIR/orvendal.morvalen.desktop.instance.sock" &
silent=$!
sleep 0.5
kill -0 "$silent" || fail "the silent client could not connect"

set +e
started=$SECONDS
timeout 20 "$app" >"$work/second.log" 2>&1
second=$?
set -e
[ "$second" = 0 ] || { cat "$work/second.log"; fail "second launch exited $second"; }
[ $((SECONDS - started)) -le 8 ] || fail "second launch took $((SECONDS - started)) s"
wait_until 20 main_shown || fail "second launch did not bring the main window back"
count=$(xdotool search --name '^Morvalen$' 2>/dev/null | wc -l || true)
echo "main window back after the second launch ($count windows named Morvalen), beside a silent client"
echo "ok"
