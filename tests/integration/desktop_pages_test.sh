#!/usr/bin/env bash
# The app's windows over the same folders, one run of the program per phase: the first signs up,
# changes the shortcut and captures a QR; the next starts locked and opens the quick window; then a
# refused update, OpenSSH through the SSH agent against a local sshd, and a good update installed
# by "Reiniciar ahora".
set -uo pipefail
bin=$1
web=$2
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
svc=""
cleanup() {
  [ -n "$svc" ] && kill "$svc" 2>/dev/null
  pkill -f "qr-shown-$(basename "$work")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export MORVALEN_PHASE_DIR=$work/phase
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$MORVALEN_PHASE_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$web" && exec node_modules/.bin/tsx fake-service/server.ts --host 127.0.0.1 --port "$port") >"$work/service.log" 2>&1 &
svc=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/auth/config" && break
  sleep 0.1
done
export MORVALEN_TEST_SERVICE="http://127.0.0.1:$port"
# The update key the program trusts, and the file an install replaces.
minisign -G -W -p "$MORVALEN_PHASE_DIR/release.pub" -s "$MORVALEN_PHASE_DIR/release.key" >/dev/null 2>&1 || { echo "minisign -G failed"; exit 1; }
base64 -w0 "$MORVALEN_PHASE_DIR/release.pub" >"$MORVALEN_PHASE_DIR/update.pub.b64"
printf 'old program' >"$MORVALEN_PHASE_DIR/installed-morvalen"

status=0
run_phase() {  # name
  dbus-run-session -- sh -c '
    printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec ${MORVALEN_PHASE_WRAP:-} "$1" --gtest_filter="DesktopPages*.$2"' sh "$bin" "$1" >"$work/$1.log" 2>&1
}
phase() {  # name, then the expected exit status
  local name=$1 want=${2:-0} rc
  run_phase "$name"
  rc=$?
  # A display that did not take the phase's program is a fault of the machine, not of the
  # phase: said so, and the phase run once more.
  if [ "$rc" != "$want" ] && grep -q 'did not answer for 20 s' "$work/$name.log"; then
    echo "== $name: the display $DISPLAY did not answer; xdpyinfo says:"
    xdpyinfo 2>&1 | head -3
    echo "-- running $name again"
    run_phase "$name"
    rc=$?
  fi
  if [ "$rc" != "$want" ]; then
    echo "== $name exited $rc"; grep -v '^command ' "$work/$name.log" | tail -60
    echo "-- its last commands:"; grep '^command ' "$work/$name.log" | grep -v 'quick:\|clipboard_holds' | tail -25; status=1; return 1
  fi
  grep -v '^command ' "$work/$name.log" | grep -E '^\[  (PASSED|FAILED|  OK) ' || true
}
# A compositing manager, as a desktop has one: the capture overlay dims the screen instead of
# hiding it.
xcompmgr >/dev/null 2>&1 &
comp=$!
phase A_FirstRunShortcutsAndCapture
a=$?
kill "$comp" 2>/dev/null; wait "$comp" 2>/dev/null
# Every later phase starts from the account the first one made; each runs whatever the others
# did, so one phase's failure hides none of them.
if [ "$a" != 0 ]; then
  echo "== the later phases need the account of A_FirstRunShortcutsAndCapture: not run"
  tail -20 "$work/service.log"; exit 1
fi
phase B_StartsLockedThenTheQuickWindow
phase C_ARefusedUpdateShowsTheBlockAndNoBanner

# The capture as in a Wayland session, from the picture of the desktop portal's stand-in.
MORVALEN_PHASE_WRAP="$(cd "$(dirname "$0")" && pwd)/desktop_portal_test.sh" phase F_CaptureFromThePortalsPicture
# A Wayland session whose desktop offers no portal: the shortcut settings say so.
STANDIN_ARGS=--no-portal MORVALEN_PHASE_WRAP="$(cd "$(dirname "$0")" && pwd)/desktop_portal_test.sh" phase G_ShortcutsWithoutThePortal

# A local sshd on the loopback address for the agent's phase, key-only; the phase writes the key it
# may log in with.
: >"$MORVALEN_PHASE_DIR/authorized_keys"
. "$(dirname "$0")/../ssh_agent/local_sshd.sh"
if start_local_sshd "$work" "$MORVALEN_PHASE_DIR/authorized_keys"; then
  sshd=$sshd_pid
  export MORVALEN_SSHD_PORT=$sshd_port
  phase E_SshAgentAndExtensionPages || tail -20 "$work/sshd.log"
  kill "$sshd" 2>/dev/null; wait "$sshd" 2>/dev/null
else
  echo "== E_SshAgentAndExtensionPages: the local sshd did not start"; status=1
  kill "$sshd_pid" 2>/dev/null
fi

# Lost answers in the settings; the password is set back at its end.
phase H_SettingsAfterLostAnswers

# The install ends the program with status 0 from inside the test; it runs last, as it replaces
# the program file.
d_checks() {
  local log=$work/D_ReiniciarAhoraLocksAndInstalls.log after lock_line install_line
  grep -q '^banner shown$' "$log" || { echo "the banner never showed"; tail -40 "$log"; return 1; }
  after=$(sed -n '/^banner shown$/,$p' "$log")
  lock_line=$(grep -n '^command main session_state false$' <<<"$after" | head -1 | cut -d: -f1)
  install_line=$(grep -n '^command main update_install$' <<<"$after" | head -1 | cut -d: -f1)
  [ -n "$lock_line" ] && [ -n "$install_line" ] && [ "$lock_line" -lt "$install_line" ] \
    || { echo "no lock before the install (lock $lock_line, install $install_line)"; echo "$after" | head -30; return 1; }
  [ "$(cat "$MORVALEN_PHASE_DIR/installed-morvalen")" = "new program 9.9.9" ] || { echo "the program file was not replaced"; return 1; }
  echo "Reiniciar ahora: locked, installed, exit 0"
}
if phase D_ReiniciarAhoraLocksAndInstalls 0; then d_checks || status=1; fi
[ "$status" = 0 ] || tail -20 "$work/service.log"
exit $status
