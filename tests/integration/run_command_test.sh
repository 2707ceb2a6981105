#!/usr/bin/env bash
# The run command as a user starts it on a machine without a display. Each way out (the
# tray's "Salir", Ctrl+C, SIGTERM, SIGHUP) ends the local account service, the app and
# its Xvfb and frees the port, and the next start works; a service an earlier run left
# behind is ended with a word, a second run while one is up and a port held by another
# program stop the run with a clear error. Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd -P)
# The program run.sh starts: its own tree, or the one the test command passes it.
app_exe=${MORVALEN_RUN_BUILD:-$root/build-local}/morvalen
port=8787
work=$(mktemp -d)
mkdir -p "$work/home" "$work/run" "$work/tmp" && chmod 700 "$work/run"
passed=0 failed=0
runner="" tray="" foreign=""

# Every process of a run carries its mark in its environment, whatever group it is in.
marked() {  # mark prefix
  grep -lz "^MORVALEN_RUN_MARK=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's#^/proc/\([0-9]*\)/environ$#\1#'
}
cleanup() {
  local pids
  pids=$(marked "test-$$-")
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  for p in $tray $foreign; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ok() { passed=$((passed + 1)); echo "ok - $1"; }
fail() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  [ -z "${2:-}" ] || sed 's/^/    run: /' "$2" | tail -25
}

port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || (exec 3<>"/dev/tcp/::1/$port") 2>/dev/null
}
service_answers() {
  local host
  for host in 127.0.0.1 ::1; do
    (exec 3<>"/dev/tcp/$host/$port" && printf 'GET /v1/auth/config HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 &&
      read -r -t 5 status <&3 && [[ $status == "HTTP/1."?" 200"* ]]) 2>/dev/null && return 0
  done
  return 1
}

# Starts the run command as a terminal runs a command in the foreground: in a session
# of its own, Ctrl+C not ignored (as it is for a script's background job), nor SIGHUP
# (as it is when the tests themselves run under nohup), with the home and runtime
# folders of this test.
start() {  # mark
  mark=$1 log=$work/$1.log
  env -u DISPLAY -u XAUTHORITY HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/data" \
    XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" TMPDIR="$work/tmp" \
    MORVALEN_RUN_MARK="$mark" python3 -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGHUP, signal.SIG_DFL)
os.setsid()
os.execvp("bash", ["bash", sys.argv[1]])' "$root/scripts/run.sh" >"$log" 2>&1 </dev/null &
  runner=$!
}

app_pid() {  # mark
  local p
  for p in $(marked "$1"); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$app_exe" ] && { echo "$p"; return 0; }
  done
  return 1
}
app_env() {  # pid name
  tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n "s/^$2=//p"
}
x() { DISPLAY=$display XAUTHORITY=$xauth "$@"; }

# The app's main window is shown on the run's own display and the service answers,
# within the given time of the app's program starting (the first start builds it first).
wait_up() {  # seconds
  local deadline="" pid
  while kill -0 "$runner" 2>/dev/null; do
    if pid=$(app_pid "$mark"); then
      deadline=${deadline:-$((SECONDS + $1))}
      display=$(app_env "$pid" DISPLAY) xauth=$(app_env "$pid" XAUTHORITY)
      if [ -n "$display" ] && x xdotool search --onlyvisible --name '^Morvalen$' >/dev/null 2>&1 &&
        service_answers; then
        return 0
      fi
    fi
    [ -z "$deadline" ] || [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.3
  done
  return 1
}

wait_exit() {  # seconds -> "status": the run's exit status, or "timeout"
  local deadline=$((SECONDS + $1))
  while kill -0 "$runner" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { status=timeout; return; }
    sleep 0.2
  done
  wait "$runner"
  status=$?
}

gone() {  # mark tenths: true once no process of that run is left, waiting at most that long
  local _
  for _ in $(seq 1 "$2"); do
    [ -z "$(marked "$1")" ] && return 0
    sleep 0.1
  done
  [ -z "$(marked "$1")" ]
}

# After the run: none of its processes is left, the port is free and the temporary
# folder holds nothing of it.
check_gone() {  # what
  local left _
  for _ in $(seq 1 20); do
    left=$(marked "$mark")
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    fail "$1: processes left: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)" "$log"
    kill -KILL $left 2>/dev/null  # the next case starts clean
    sleep 0.5
  elif port_taken; then
    fail "$1: port $port still taken" "$log"
  elif left=$(ls -A "$work/tmp" | grep -v '^tsx-') && [ -n "$left" ]; then  # tsx keeps its cache there
    fail "$1: left in the temporary folder: $(echo $left)" "$log"
  else
    ok "$1: the service, the app and its display are gone and the port is free"
  fi
}

# Right click on the tray icon, then the menu's last item, "Salir".
quit_by_tray() {
  local w="" _
  x trayer --edge top --align right --widthtype pixel --width 60 --heighttype pixel --height 30 \
    --SetDockType false >/dev/null 2>&1 &
  tray=$!
  for _ in $(seq 1 100); do
    for c in $(x xdotool search --onlyvisible --class '^morvalen$' 2>/dev/null); do
      set -- $(x xdotool getwindowgeometry "$c" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
      if [ -n "${1:-}" ] && [ "$1" -le 64 ] && [ "$2" -le 64 ]; then w=$c; break 2; fi
    done
    sleep 0.2
  done
  [ -n "$w" ] || return 1
  x xdotool mousemove --sync --window "$w" 0 10 click 3 && sleep 0.5 || return 1
  # "Salir" ends the app and its display at once, often before xdotool has finished its
  # last delay, so the keys' own status says nothing: the run's exit status does.
  x xdotool key --delay 100 Down Down Down Return 2>/dev/null
  return 0
}
end_tray() { kill "$tray" 2>/dev/null; wait "$tray" 2>/dev/null; tray=""; }

expect_exit() {  # what expected-status
  wait_exit 40
  if [ "$status" = "$2" ]; then ok "$1: the run ended with status $2"; else fail "$1: the run ended with $status, not $2" "$log"; fi
}

start "test-$$-quit"
if wait_up 120; then
  ok "first start: the app is shown and the service answers"
  if quit_by_tray; then
    expect_exit "quit from the tray" 0
  else
    fail "quit from the tray: no tray icon" "$log"
  fi
  end_tray
  check_gone "quit from the tray"
else
  fail "first start: the app did not come up" "$log"
fi

# Ctrl+C reaches the whole foreground group of the terminal; SIGTERM and SIGHUP the script.
for way in "Ctrl+C:-INT:130" "SIGTERM:TERM:143" "SIGHUP:HUP:129"; do
  IFS=: read -r name signal expected <<<"$way"
  start "test-$$-$signal"
  if ! wait_up 120; then
    fail "start before $name: the app did not come up" "$log"
    continue
  fi
  ok "start before $name: the app is shown and the service answers"
  if [ "$signal" = -INT ]; then
    # A second run while this one is up stops at once and leaves the first alone.
    first_runner=$runner first_mark=$mark first_log=$log
    start "test-$$-second"
    wait_exit 180
    if [ "$status" = 1 ] && grep -q "already running from another run of this command" "$log" &&
      [ -z "$(marked "$mark")" ] && service_answers; then
      ok "a second run while one is up says so and stops"
    else
      fail "a second run while one is up: status $status" "$log"
    fi
    runner=$first_runner mark=$first_mark log=$first_log
    kill -INT -- "-$runner"
  else
    kill "-$signal" "$runner"
  fi
  expect_exit "$name" "$expected"
  check_gone "$name"
done

# A run killed outright cannot clean up: its service is left on the port. The next run
# ends it, says so, and starts its own.
start "test-$$-killed"
if wait_up 120; then
  stale=$mark
  kill -KILL -- "-$runner"
  wait "$runner" 2>/dev/null
  # Its app is ended as the run would have (xvfb-run then tidies up after it).
  if pid=$(app_pid "$stale"); then kill -TERM "$pid"; fi
  for _ in $(seq 1 50); do app_pid "$stale" >/dev/null || break; sleep 0.1; done
  sleep 1
  if port_taken; then
    start "test-$$-after-killed"
    # The killed run's other processes (its Xvfb, bus and web processes) end on their own once
    # its app is gone; on a loaded machine that can take a while.
    if wait_up 120 && grep -q "ending the local account service an earlier run left behind" "$log" &&
      gone "$stale" 150; then
      ok "after a killed run: its service is ended with a word and a new one started"
      quit_by_tray || fail "after a killed run: no tray icon" "$log"
      expect_exit "after a killed run, quit from the tray" 0
      end_tray
      check_gone "after a killed run"
    else
      fail "after a killed run: the stale service was not replaced (left: $(for p in $(marked "$stale"); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done))" "$log"
      pids=$(marked "test-$$-")
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null  # the next case starts clean
      sleep 0.5
    fi
  else
    fail "a killed run left no service on the port (the test expects one)" "$log"
  fi
else
  fail "start before the kill: the app did not come up" "$log"
fi

# A port held by some other program: the run says so and starts nothing.
python3 -c '
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", '"$port"'))
s.listen()
time.sleep(600)' &
foreign=$!
for _ in $(seq 1 50); do port_taken && break; sleep 0.1; done
start "test-$$-foreign"
wait_exit 180
if [ "$status" = 1 ] && grep -q "port $port is taken by another program" "$log" && [ -z "$(marked "$mark")" ] &&
  kill -0 "$foreign" 2>/dev/null; then
  ok "a port held by another program: the run says so, starts nothing and leaves it be"
else
  fail "a port held by another program: status $status" "$log"
fi
kill "$foreign" 2>/dev/null
wait "$foreign" 2>/dev/null
foreign=""

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
