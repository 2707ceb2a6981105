#!/usr/bin/env bash
# The real program under X: the main window shows the embedded page, closing it only
# hides it, and a second launch exits 0 and brings the first one's window back.
set -euo pipefail
app=$1
close_tool=$2
artifacts=$3
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$artifacts"

"$app" >"$work/app.log" 2>&1 &
pid=$!

visible_main() { xdotool search --onlyvisible --pid "$pid" --name '^Morvalen$' 2>/dev/null | head -n1; }

wid=""
for _ in $(seq 1 100); do
  wid=$(visible_main || true)
  [ -n "$wid" ] && break
  sleep 0.2
done
[ -n "$wid" ] || { echo "main window never appeared"; cat "$work/app.log"; exit 1; }

# The page has rendered once the window holds dark text on its light background.
rendered=0
for _ in $(seq 1 100); do
  import -window "$wid" "$artifacts/main-window.png" 2>/dev/null || true
  dark=$(convert "$artifacts/main-window.png" -colorspace gray -threshold 50% -negate -format '%[fx:mean]' info: 2>/dev/null || echo 0)
  if awk -v d="$dark" 'BEGIN { exit !(d > 0.0005 && d < 0.2) }'; then rendered=1; break; fi
  sleep 0.2
done
[ "$rendered" = 1 ] || { echo "embedded page did not render (dark share $dark)"; cat "$work/app.log"; exit 1; }
echo "page rendered; screenshot in $artifacts/main-window.png"

"$close_tool" "$wid"
for _ in $(seq 1 50); do [ -z "$(visible_main || true)" ] && break; sleep 0.1; done
[ -z "$(visible_main || true)" ] || { echo "closing did not hide the main window"; exit 1; }
kill -0 "$pid" || { echo "closing the main window ended the program"; exit 1; }

set +e
timeout 20 "$app" >"$work/second.log" 2>&1
second=$?
set -e
[ "$second" = 0 ] || { echo "second launch exited $second"; cat "$work/second.log"; exit 1; }
for _ in $(seq 1 50); do [ -n "$(visible_main || true)" ] && break; sleep 0.1; done
[ -n "$(visible_main || true)" ] || { echo "second launch did not bring the main window back"; exit 1; }
count=$(xdotool search --name '^Morvalen$' 2>/dev/null | wc -l)
echo "main window back after the second launch ($count windows named Morvalen)"
echo "ok"
