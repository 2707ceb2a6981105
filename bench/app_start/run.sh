#!/usr/bin/env bash
# The app's real first page, each as a ratio to a minimal WebKitGTK window (the floor) showing a
# comparable page from a file, side by side in alternate rounds:
#  - start to the lock page drawn, for a returning user (signed in once, from the keyboard);
#  - the master password typed and Return pressed, to the codes list drawn with its codes
#    (the floor derives the same Argon2id key, then draws the list's first screen in the app's markup
#    with the app's stylesheet, and every code as a plain row below it); the list's picture is kept
#    only once the page reads "Todos N" to a screen reader, and each round is checked so;
#  - PSS of the process tree (WebKit's web and network processes included) after unlocking and
#    listing BIG codes and leaving the window a while, against a page holding as many codes drawn
#    as plain rows.
# The account's codes are made on another device of the account against the local account service.
# Usage: bench/app_start/run.sh [rounds] [codes] [big]   (needs a built ./build/morvalen, or the
# program in $BENCH_APP; takes port 8787: run it in its own network namespace; it starts its own Xvfb)
# Quicker loops: BENCH_ROWS=lock (the first row alone, with the small account), unlock (the unlock
# rows, no memory readings) or memory (the big account alone); BENCH_SIZES=few or many.
# BENCH_APP_B=prog[:prog...]: other builds (or wrappers that set an environment), run in the same
# rounds on the same account and reported beside the app, for A/B comparisons.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-5}
codes=${2:-20}
big=${3:-10000}
work=$(mktemp -d)
# BENCH_KEEP=1 keeps the work folder (its pictures, *.pic, and the windows' logs, where each start and
# each page drawn is marked with the benchmark's CLOCK_MONOTONIC ms).
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${BENCH_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT
app=${BENCH_APP:-$root/build/morvalen}
[ -x "$app" ] || { echo "build the app first"; exit 1; }

cc -O2 -o "$work/minimal" "$root/bench/app_start/minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
cc -O2 -o "$work/window_match" "$root/bench/app_start/window_match.c" -lX11
cc -O2 -o "$work/page_text" "$root/bench/app_start/page_text.c" $(pkg-config --cflags --libs atspi-2 gobject-2.0)
(cd "$root/web" && NODE_PATH=$PWD/node_modules node_modules/.bin/esbuild "$root/bench/app_start/floor.ts" --bundle --format=iife \
  --platform=browser --loader:.woff=file --loader:.woff2=file \
  --outfile="$work/floor.js" --log-level=warning)
printf '<!doctype html><meta charset="utf-8"><title>Morvalen</title><link rel="stylesheet" href="floor.css"><body><script src="floor.js"></script>\n' >"$work/floor.html"

# A display of its own; no key repeats, which a loaded machine could type twice.
. "$root/bench/claim_display.sh"
claim_display "$work" -screen 0 1600x1000x24 -nolisten tcp -r || exit 1
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# A session bus of its own with a keyring unlocked, which keeps the app's device
# key between starts: without one, a sign-in lives only in memory.
mkdir -p "$work/keyrings"
# The screen-reader bus's socket goes under a runtime folder of its own: by default it is named by
# the display alone, and every run on this machine gets display :0 in its own network namespace.
mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/keyrings dbus-run-session -- bash -c 'printf %s morvalen-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec python3 "$@"' - \
  "$root/bench/app_start/first_page.py" "$app" "$work/minimal" "$work/floor.html" "$work/window_match" "$work/page_text" "$root/web" "$work" "$rounds" "$codes" "$big"
