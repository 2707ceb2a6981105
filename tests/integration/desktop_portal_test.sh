#!/usr/bin/env bash
# Runs a program as in a Wayland session, with the desktop's stand-ins (desktop_standins.py) on
# the session bus; extra arguments of the stand-ins come in STANDIN_ARGS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
standins=""
cleanup() {
  if [ -n "$standins" ]; then kill "$standins" 2>/dev/null || true; wait "$standins" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/ready"
# shellcheck disable=SC2086
/usr/bin/python3 "$here/desktop_standins.py" ${STANDIN_ARGS:-} >"$work/ready" &
standins=$!
read -r -t 30 line <"$work/ready" && [ "$line" = ready ] || { echo "the stand-ins did not start"; exit 1; }
export XDG_SESSION_TYPE=wayland
"$@"
