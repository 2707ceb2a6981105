#!/usr/bin/env bash
# Builds Morvalen with the "local" profile and starts it, with the local account
# service when it is part of the tree; under Xvfb when there is no display. However
# the run ends (the app quits, Ctrl+C, SIGTERM, SIGHUP), what it started ends with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
"$root/scripts/install-deps.sh"
build=$root/build-local
if [ -n "${MORVALEN_RUN_BUILD:-}" ]; then
  # The test command's own tree ("local" profile too): only the program is built, and the
  # tree keeps its tests.
  build=$MORVALEN_RUN_BUILD
  cmake --build "$build" -j "$(nproc)" --target morvalen
else
  cmake -S "$root" -B "$build" -G Ninja -DMORVALEN_PROFILE=local -DMORVALEN_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi

port=8787
# "<pid of the run> <process group of its service>" while a run's service is up.
owner_file=$build/fake-service.owner
service="" app="" nap=""

# The service and the app each run in a session of their own: one signal to the group
# reaches every process under them (tsx's node, Xvfb, the D-Bus daemon), and the
# terminal's Ctrl+C reaches only this script, which then ends both.
group_alive() { kill -0 -- "-$1" 2>/dev/null; }
wait_group_gone() {
  local _
  for _ in $(seq 1 50); do
    group_alive "$1" || return 0
    sleep 0.1
  done
  return 1
}
# /proc/PID/stat after the command name: state, parent, process group, ...
proc_fields() {  # pid -> array "fields"
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${line##*) }"
}
group_members() {  # group program
  local f pid fields
  for f in /proc/[0-9]*; do
    pid=${f#/proc/}
    proc_fields "$pid" && [ "${fields[2]:-}" = "$1" ] && [ "$(readlink "$f/exe" 2>/dev/null)" = "$2" ] && echo "$pid"
  done
  return 0
}
end_group() {  # group [program]
  # The program first, when given: xvfb-run and dbus-run-session then wind down as when
  # it quits, removing what they made; whatever is left of the group goes after.
  if [ -n "${2:-}" ]; then
    kill -TERM $(group_members "$1" "$2") 2>/dev/null || true
    wait_group_gone "$1" && return 0
  fi
  kill -TERM -- "-$1" 2>/dev/null || return 0
  wait_group_gone "$1" && return 0
  kill -KILL -- "-$1" 2>/dev/null || true
}
cleanup() {
  if [ -n "$nap" ]; then kill "$nap" 2>/dev/null || true; fi
  if [ -n "$app" ]; then end_group "$app" "$build/morvalen"; fi
  if [ -n "$service" ]; then
    end_group "$service"
    rm -f "$owner_file"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || (exec 3<>"/dev/tcp/::1/$port") 2>/dev/null
}

# The service a run recorded, while its group is up and led by this tree's service:
# prints "<run> <group>".
recorded_service() {
  local run group
  read -r run group 2>/dev/null <"$owner_file" || return 1
  [[ "$run" =~ ^[0-9]+$ && "$group" =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$group/cwd" 2>/dev/null)" = "$root/web" ] || return 1
  tr '\0' ' ' <"/proc/$group/cmdline" 2>/dev/null | grep -q 'fake-service/server\.ts' || return 1
  echo "$run $group"
}

wait_port_free() {
  local _
  for _ in $(seq 1 50); do
    port_taken || return 0
    sleep 0.1
  done
  return 1
}

if [ -f "$root/web/fake-service/server.ts" ]; then
  if port_taken; then
    if found=$(recorded_service); then
      read -r run group <<<"$found"
      # While its run goes on, the service is that run's child.
      proc_fields "$group" || fields=()
      if [ "${fields[1]:-}" = "$run" ]; then
        echo "error: Morvalen is already running from another run of this command (pid $run)," \
          "with its local account service on port $port; quit that one first" >&2
        exit 1
      fi
      echo "port $port: ending the local account service an earlier run left behind (process group $group)"
      end_group "$group"
      rm -f "$owner_file"
      wait_port_free || { echo "error: port $port is still taken after ending the earlier service" >&2; exit 1; }
    else
      echo "error: port $port is taken by another program, not by a local account service this command" \
        "started; the app would talk to it instead. Free the port and run again." >&2
      exit 1
    fi
  fi
  (cd "$root/web" && exec setsid node_modules/.bin/tsx fake-service/server.ts --persist "$build/fake-service.json" --objects-port 8788) &
  service=$!
  echo "$$ $service" >"$owner_file"
  for _ in $(seq 1 300); do
    port_taken && break
    kill -0 "$service" 2>/dev/null || { echo "error: the local account service did not start" >&2; exit 1; }
    sleep 0.1
  done
  port_taken || { echo "error: the local account service is not answering on port $port" >&2; exit 1; }
fi

if [ -z "${DISPLAY:-}" ]; then
  echo "no display: starting under Xvfb"
  setsid xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$build/morvalen" &
else
  setsid "$build/morvalen" &
fi
app=$!
# A trapped signal ends a wait at once and the traps then end both groups; bash can miss one
# that lands as a wait begins, so each wait is short and the next one sees it.
status=0
while kill -0 "$app" 2>/dev/null; do
  sleep 0.5 &
  nap=$!
  wait "$nap" || true
done
nap=""
wait "$app" || status=$?
exit "$status"
