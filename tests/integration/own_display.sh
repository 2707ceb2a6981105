#!/usr/bin/env bash
# Runs a window test on an X display and a session bus of its own, so window tests do not
# share focus, input, the screen or a keyring, and can run side by side. Xvfb picks a free
# display number itself (-displayfd), which two tests starting at once cannot both take. No key
# repeats (-r): on a loaded machine a key's release can come late enough to type it twice.
set -uo pipefail
work=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -r 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r -t 30 number <"$work/display"; then
  echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
# A keyring the session's daemon activates keeps its files apart from other tests'; the test
# itself sees the folders it was given.
mkdir -p "$work/keyrings"
if [ -n "${XDG_DATA_HOME+set}" ]; then data=(XDG_DATA_HOME="$XDG_DATA_HOME"); else data=(-u XDG_DATA_HOME); fi
XDG_DATA_HOME=$work/keyrings dbus-run-session -- env "${data[@]}" "$@"
