#!/usr/bin/env bash
# The shipped program in a Wayland compositor with XWayland (wayland_session_test.py), run on the
# test's own X display (own_display.sh), on a private network namespace (the local service takes its usual port) and a private D-Bus session
# with gnome-keyring for the program's stores.
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/own_network.sh"
dbus-run-session -- sh -c '
  printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec /usr/bin/python3 "$1" "$2" "$3" "$4"' sh "$here/wayland_session_test.py" "$@"
