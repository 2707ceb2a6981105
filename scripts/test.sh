#!/usr/bin/env bash
# Builds everything and runs every test: native (CTest, also under ASan+UBSan) and
# front end (Vitest), the browser suite and the run command. Installs what it needs
# first. Starts Xvfb and a private D-Bus session when there is none.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || { echo "dependency install failed"; exit 1; }

if [ -z "${MORVALEN_TEST_SESSION:-}" ]; then
  export MORVALEN_TEST_SESSION=1
  # Every temporary folder of the run goes under one root, removed at the end whatever
  # a test left behind. A short name: sockets in the tests' runtime folders under it must
  # stay within the 107 bytes of a socket's path.
  TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/mv-tests.XXXXXX") || exit 1
  # Passable but not listable by others, as tests that play another user need; each
  # test's own folder is private.
  chmod 711 "$TMPDIR" || exit 1
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- "$0" "$@"
  else
    dbus-run-session -- "$0" "$@"
  fi
  exit
fi

# No test reaches the machine's system bus (its polkit would open real dialogs, its logind
# would lock for real): a test that needs one starts its own.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=${TMPDIR:-/tmp}/no-system-bus"

jobs=$(nproc)
build=$root/build
asan=$root/build-asan
log=$root/build/test-logs
mkdir -p "$log"
echo "$(date -u +%Y-%m-%dT%H:%MZ), $jobs processors" >"$log/times.log"
started=$SECONDS
ticks=$(getconf CLK_TCK)
# Processor seconds used by the finished children of the shell whose pid is given: a stage's
# wall time on a machine shared with other work, beside the work itself.
cpu_of() {
  local line f
  read -r line <"/proc/$1/stat"
  read -r -a f <<<"${line##*) }"
  echo $(((f[13] + f[14]) / ticks))
}
stage() {  # name [processor seconds of this shell at the stage's start]
  local me=$BASHPID
  echo "$1: $((SECONDS - started)) s, $(($(cpu_of "$me") - ${2:-0})) processor-s" >>"$log/times.log"
}

# The "local" profile: every address the program may reach is on this machine.
# Line tables are all the tests' backtraces need: fuller debug information only slows the build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVALEN_PROFILE=local \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >"$log/configure.log" 2>&1 \
  || { cat "$log/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$log/build.log" 2>&1 || { tail -60 "$log/build.log"; exit 1; }
stage "build"

me=$BASHPID
at=$(cpu_of "$me")
# The sanitizer tree with CMake's default generator, so both generators stay in use.
grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$asan/CMakeCache.txt" || rm -rf "$asan"
cmake -S "$root" -B "$asan" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug -DMORVALEN_SANITIZE=ON -DMORVALEN_PROFILE=local \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" >"$log/configure-asan.log" 2>&1 \
  || { cat "$log/configure-asan.log"; exit 1; }
# Only what its tests run: the program and its embedded pages are the optimised tree's.
cmake --build "$asan" -j "$jobs" --target test_programs >"$log/build-asan.log" 2>&1 || { tail -60 "$log/build-asan.log"; exit 1; }
stage "sanitizer build" "$at"

# Vitest beside the native suites; each writes its own log.
(cd "$root/web" && npx vitest run --reporter=default --reporter=json --outputFile.json="$log/vitest.json" \
  >"$log/vitest.log" 2>&1; echo $? >"$log/vitest.rc"; stage "front-end tests") &
web_pid=$!

at=$(cpu_of "$me")
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$jobs" -E '^integration\.' --output-on-failure >"$log/ctest-asan.log" 2>&1; echo $? >"$log/ctest-asan.rc")
stage "native tests (sanitizers)" "$at"

(cd "$build" && ctest -j "$jobs" --output-on-failure >"$log/ctest.log" 2>&1; echo $? >"$log/ctest.rc"; stage "native tests") &
native_pid=$!

wait "$web_pid"
# The window tests' timing does not hold with the browsers beside them: those come after.
wait "$native_pid"

# The browser suites (Playwright over Debian's Chromium); each shard has its own network
# namespace, so the run command beside them has the service's port to itself.
(cd "$root/web" && node e2e/run.mjs >"$log/e2e.log" 2>&1; echo $? >"$log/e2e.rc"; stage "browser tests") &
e2e_pid=$!
# The run command over the tree built above (the same program and profile) rather than a
# third build of its own.
at=$(cpu_of "$me")
MORVALEN_RUN_BUILD=$build bash "$root/tests/integration/run_command_test.sh" >"$log/run-command.log" 2>&1; echo $? >"$log/run-command.rc"
stage "run command" "$at"
wait "$e2e_pid"
stage "all"

failed_any=0
summarise() {  # name log rc
  echo "== $1"
  if [ "$(cat "$3")" != 0 ]; then failed_any=1; tail -80 "$2"; else tail -4 "$2"; fi
}
summarise "native tests (sanitizers)" "$log/ctest-asan.log" "$log/ctest-asan.rc"
summarise "front-end tests" "$log/vitest.log" "$log/vitest.rc"
summarise "native tests" "$log/ctest.log" "$log/ctest.rc"
summarise "browser tests" "$log/e2e.log" "$log/e2e.rc"
summarise "run command" "$log/run-command.log" "$log/run-command.rc"

count_ctest() {  # log -> "passed failed"
  local line total failed
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  echo "$(( ${total:-0} - ${failed:-0} )) ${failed:-0}"
}
read -r np nf < <(count_ctest "$log/ctest.log")
read -r ap af < <(count_ctest "$log/ctest-asan.log")
wp=$(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests)' "$log/vitest.json" 2>/dev/null || echo 0)
wf=$(node -e 'const r=require(process.argv[1]);console.log(r.numFailedTests)' "$log/vitest.json" 2>/dev/null || echo 1)
summary_line() {  # log -> "passed failed" of its last "N passed, N failed" line
  sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$1" | tail -1
}
read -r ep ef < <(summary_line "$log/e2e.log")
read -r rp rf < <(summary_line "$log/run-command.log")
passed=$((np + ap + wp + ${ep:-0} + ${rp:-0}))
failed=$((nf + af + wf + ${ef:-1} + ${rf:-1}))
[ "$failed_any" = 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "== times (seconds from the first build)"
cat "$log/times.log"
echo "Total: $passed passed, $failed failed"
[ "$failed" = 0 ]
