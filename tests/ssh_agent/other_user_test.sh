#!/usr/bin/env bash
# A client of another user gets nothing: the socket's folder keeps it out, and even
# with the folder and socket opened up the agent closes the connection unanswered.
set -euo pipefail
host=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: creating a throw-away user needs root"
  exit 0
fi
. "$(dirname "$0")/host_helpers.sh"
user=mvagent$$
useradd -M -d /nonexistent -s /usr/sbin/nologin "$user"
cleanups+=("userdel $user")
start_host "$host"

probe=$work/probe.py
cat >"$probe" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("refused"); sys.exit(0)
s.settimeout(10)
try:
    s.sendall(b"\x00\x00\x00\x01\x0b")  # REQUEST_IDENTITIES
    data = s.recv(64)
except (BrokenPipeError, ConnectionResetError):  # closed before or after the request
    data = b""
print("closed" if data == b"" else "answered " + data.hex())
PY
chmod 644 "$probe"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups /usr/bin/python3 "$probe" "$sock"; }

# The folder is the user's own (0700): not even a connection.
chmod 711 "$work"
[ "$(as_user)" = refused ] || fail "another user could connect through the private folder"

# With the file system opened up, the agent's own check closes it without a reply.
chmod 711 "$XDG_RUNTIME_DIR"
chmod 666 "$sock"
got=$(as_user)
[ "$got" = closed ] || fail "another user got: $got"
# The agent still serves its own user.
got=$(/usr/bin/python3 "$probe" "$sock")
[[ "$got" == answered* ]] || fail "own user got: $got"
echo "ok"
