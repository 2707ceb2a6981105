#!/usr/bin/env bash
# Launches of the real program: fifty at once leave exactly one running and the
# others exit 0; a data folder that cannot be made stops the program with the set-up
# message and status 101.
set -euo pipefail
app=$1
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "$*"; exit 1; }
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# A file where the data folder's parent should be.
touch "$work/not-a-folder"
set +e
XDG_DATA_HOME=$work/not-a-folder/data timeout 30 "$app" >"$work/setup.log" 2>&1
status=$?
set -e
[ "$status" = 101 ] || { cat "$work/setup.log"; fail "an unusable data folder ended with status $status, not 101"; }
grep -q "^Failed to setup app: the folder $work/not-a-folder/data/orvendal.morvalen.desktop cannot be created" "$work/setup.log" \
  || { cat "$work/setup.log"; fail "no set-up message naming the folder"; }
echo "unusable data folder: $(head -n1 "$work/setup.log")"

# Fifty launches released at the same moment: each waits for a lock this script
# holds until all of them are waiting.
exec 9>"$work/gate"
flock 9
for i in $(seq 1 50); do
  (exec 9>&-; flock -s "$work/gate" true; exec "$app") >"$work/launch-$i.log" 2>&1 &
  pids+=("$!")
done
sleep 1
flock -u 9
running=()
deadline=$((SECONDS + 60))
while :; do
  running=()
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && running+=("$p"); done
  [ "${#running[@]}" -le 1 ] && break
  [ "$SECONDS" -lt "$deadline" ] || fail "${#running[@]} launches still running after 60 s"
  sleep 0.2
done
[ "${#running[@]}" = 1 ] || fail "no launch kept running"
primary=${running[0]}
ended=0
for p in "${pids[@]}"; do
  [ "$p" = "$primary" ] && continue
  wait "$p" || fail "a second launch exited $?"
  ended=$((ended + 1))
done
# The one left really is the primary: it stays, and another launch still ends at once.
sleep 2
kill -0 "$primary" 2>/dev/null || fail "the primary ended"
timeout 20 "$app" >"$work/late.log" 2>&1 || { cat "$work/late.log"; fail "a later launch did not exit 0"; }
echo "50 simultaneous launches: one primary, $ended ended with status 0"
echo "ok"
