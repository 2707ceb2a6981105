#!/usr/bin/env bash
# Builds Morvalen with the "local" profile and starts it, with the local account
# service when it is part of the tree; under Xvfb when there is no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=$root/build-local
cmake -S "$root" -B "$build" -G Ninja -DMORVALEN_PROFILE=local -DMORVALEN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ -f "$root/web/fake-service/server.ts" ]; then
  (cd "$root/web" && npx tsx fake-service/server.ts --persist "$root/build-local/fake-service.json") &
  service=$!
  trap 'kill $service 2>/dev/null || true' EXIT
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: starting under Xvfb"
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/morvalen"
else
  "$build/morvalen"
fi
