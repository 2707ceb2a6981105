#!/usr/bin/env bash
# Runs a window test on an X display and a session bus of its own, so window tests do not
# share focus, input, the screen or a keyring, and can run side by side. No key repeats (-r): on
# a loaded machine a key's release can come late enough to type it twice.
#
# The display number is claimed through Xvfb's lock file in /tmp, which every process on the
# machine sees. -displayfd alone probes for a free socket, and in a network namespace of its own
# sees only that namespace's sockets, so several namespaces were all handed :0 at once. The
# display must answer before the test is started on it: a test blocked in its first connection
# waits forever.
set -uo pipefail
work=$(mktemp -d)
xvfb=""
stop_xvfb() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; fi
  xvfb=""
}
cleanup() { stop_xvfb; rm -rf "$work"; }
trap cleanup EXIT
number=""
candidate=$((200 + RANDOM % 3000))
for attempt in 1 2 3 4 5 6 7 8; do
  rm -f "$work/display"; mkfifo "$work/display"
  Xvfb ":$candidate" -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -r 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  # An Xvfb that finds the number taken exits at once, which ends the read.
  if read -r -t 30 got <"$work/display" && [ "$got" = "$candidate" ] \
    && DISPLAY=":$candidate" XAUTHORITY=/dev/null timeout 15 xdpyinfo >/dev/null 2>&1; then
    number=$candidate
    break
  fi
  echo "display :$candidate did not come up (attempt $attempt); trying another" >&2
  stop_xvfb
  candidate=$((candidate + 1 + RANDOM % 50))
done
if [ -z "$number" ]; then
  echo "no X display came up:"; cat "$work/xvfb.log"; exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY
# A keyring the session's daemon activates keeps its files apart from other tests'; the test
# itself sees the folders it was given.
mkdir -p "$work/keyrings"
if [ -n "${XDG_DATA_HOME+set}" ]; then data=(XDG_DATA_HOME="$XDG_DATA_HOME"); else data=(-u XDG_DATA_HOME); fi
XDG_DATA_HOME=$work/keyrings dbus-run-session -- env "${data[@]}" "$@"
