#!/usr/bin/env bash
# Every benchmark, one after another, each printing its ratios (min-median over its rounds) and
# failing when over its target; ends with the list of those over. Benchmarks are never part of
# the test command. On a shared machine run it in its own network namespace, since the codes list
# benchmark takes the loopback ports 1420 and 8787 (the WebKitGTK and start-up benchmarks start
# Xvfb on displays they find free), from anywhere:
#   unshare --net -- bash -c 'ip link set lo up && bench/run.sh [build dir]'
# (native benchmarks run when that build has them; default ./build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cd "$root"
failed=()
run() {  # name command...
  local name=$1
  shift
  echo "== $name"
  nice "$@" || failed+=("$name")
  echo
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
# Those with a native baseline in a program of their own run on one core with it: this machine's
# speed changes by up to 2x from one moment (and core) to the next.
one_core=(taskset -c "$(($(nproc) - 1))")
run crypto "${one_core[@]}" node bench/web/crypto.mjs
run otp_codes "${one_core[@]}" node bench/web/otp_codes.mjs
run unlock node bench/web/unlock.mjs 1000 10000 50000
run sync_pull node --expose-gc bench/web/sync_pull.mjs
run attachment node bench/web/attachment.mjs
run codes_list node bench/web/codes_list.mjs
run login_matches node bench/web/login_matches.mjs
run passwords_pull node --expose-gc bench/web/passwords_pull.mjs
run audit_chain node bench/web/audit_chain.mjs
run password_import node bench/web/password_import.mjs
run codes_import node bench/web/codes_import.mjs
run import_page node bench/web/import_page.mjs
run webkit node bench/web/webkit/run.mjs 5 1000 10000 50000
# The native benchmarks are not in a build's default targets: build them first where that tree has them.
[ ! -f "$build/CMakeCache.txt" ] || cmake --build "$build" --target bridge_throughput ssh_agent_sign_latency >/dev/null 2>&1 || true
for b in bench/bridge/bridge_throughput bench/ssh_agent/ssh_agent_sign_latency; do
  if [ ! -x "$build/$b" ]; then echo "== $(basename "$b"): not built in $build (ninja -C $build $(basename "$b"))"; echo; continue; fi
  # The sign benchmark needs its page's service, keyring and display from the script beside it.
  case $b in */ssh_agent_sign_latency) run "$(basename "$b")" bench/ssh_agent/run.sh "$build" ;; *) run "$(basename "$b")" "$build/$b" ;; esac
done
if [ -x "$build/morvalen" ]; then run app_start bash bench/app_start/run.sh; else echo "== app_start: $build/morvalen not built"; fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "over target or failed: ${failed[*]}"
  exit 1
fi
echo "all within target"
