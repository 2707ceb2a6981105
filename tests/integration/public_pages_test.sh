#!/usr/bin/env bash
# The public pages in the real window, once in the light theme and once in the dark one, each
# on a private network namespace (the local service takes its usual port) and a private D-Bus
# session with gnome-keyring for the program's stores.
set -euo pipefail
app=$1
web=$2
artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)
# The pages to drive: the first minutes by default, or another script of this folder.
script=$here/${4:-public_pages_test.py}
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
source "$here/own_network.sh"
for theme in ${MORVALEN_PAGES_THEMES:-light dark}; do
  dbus-run-session -- sh -c '
    printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec /usr/bin/python3 "$1" "$2" "$3" "$4" "$5"' sh "$script" "$app" "$web" "$artifacts" "$theme"
done
