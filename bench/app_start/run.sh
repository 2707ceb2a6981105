#!/usr/bin/env bash
# Cold start to first paint and idle memory of the app, each as a ratio to a
# minimal WebKitGTK window that loads the same page from a file, side by side.
# Usage: bench/app_start/run.sh [rounds]   (needs a built ./build/morvalen)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-5}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
app=$root/build/morvalen
[ -x "$app" ] || { echo "build the app first"; exit 1; }

cc -O2 -o "$work/minimal" "$root/bench/app_start/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
(cd "$root/web" && npx vite build --base ./ --outDir "$work/dist" --emptyOutDir --logLevel error)

if [ -z "${DISPLAY:-}" ]; then
  Xvfb :93 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  export DISPLAY=:93
  sleep 1
fi

now_ms() { date +%s%3N; }
pss_tree_kb() {  # pid -> proportional set size of it and its descendants
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true) $(for c in $(pgrep -P "$1" || true); do pgrep -P "$c" || true; done); do
    v=$(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo $total
}
measure() {  # label cmd... -> "start_ms pss_kb"
  local t0 pid wid dark
  export HOME=$work/home-$RANDOM XDG_RUNTIME_DIR=$work/run-$RANDOM XDG_DATA_HOME=$work/data-$RANDOM
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  t0=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  while :; do
    wid=$(xdotool search --onlyvisible --pid "$pid" --name '^Morvalen$' 2>/dev/null | head -n1 || true)
    if [ -n "$wid" ]; then
      dark=$(import -window "$wid" png:- 2>/dev/null | convert - -colorspace gray -threshold 50% -negate -format '%[fx:mean]' info: 2>/dev/null || echo 0)
      awk -v d="$dark" 'BEGIN { exit !(d > 0.0005 && d < 0.2) }' && break
    fi
    [ $(( $(now_ms) - t0 )) -lt 30000 ] || { echo "no first paint" >&2; kill $pid; return 1; }
  done
  local start=$(( $(now_ms) - t0 ))
  sleep 3
  local pss=$(pss_tree_kb $pid)
  kill $pid; wait $pid 2>/dev/null || true
  echo "$start $pss"
}

app_start=(); app_mem=(); min_start=(); min_mem=()
for i in $(seq 1 "$rounds"); do
  read -r s m < <(measure "$work/minimal" "$work/dist/index.html"); min_start+=("$s"); min_mem+=("$m")
  read -r s m < <(measure "$app"); app_start+=("$s"); app_mem+=("$m")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms=$(median "${min_start[@]}"); as=$(median "${app_start[@]}")
mm=$(median "${min_mem[@]}"); am=$(median "${app_mem[@]}")
echo "first paint: app ${as} ms, floor ${ms} ms, ratio $(awk -v a="$as" -v b="$ms" 'BEGIN {printf "%.2f", a/b}') (target 1.3)"
echo "idle memory (PSS): app ${am} kB, floor ${mm} kB, ratio $(awk -v a="$am" -v b="$mm" 'BEGIN {printf "%.2f", a/b}') (target 1.2)"
awk -v a="$as" -v b="$ms" -v c="$am" -v d="$mm" 'BEGIN { exit !(a / b <= 1.3 && c / d <= 1.2) }' || { echo "over target"; exit 1; }
