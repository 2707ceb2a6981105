#!/usr/bin/env bash
# OpenSSH's own programs against the agent's socket: ssh-add lists the key with its
# title, ssh-keygen signs and verifies through it, ssh logs in to a local sshd with it;
# once locked, nothing is listed and nothing is signed.
set -euo pipefail
host=$1
. "$(dirname "$0")/host_helpers.sh"
start_host "$host"
export SSH_AUTH_SOCK=$sock

# ssh-add -L prints the key with its title as the comment.
listed=$(ssh-add -L) || fail "ssh-add -L: $listed"
[ "$listed" = "$(cat "$work/key.pub")" ] || fail "ssh-add -L printed '$listed', expected '$(cat "$work/key.pub")'"
echo "ssh-add -L: $listed"

# ssh-keygen -Y sign through the agent; ssh-keygen -Y verify accepts it.
echo "a message to sign" >"$work/msg"
ssh-keygen -Y sign -f "$work/key.pub" -n file "$work/msg" 2>"$work/sign.log" || { cat "$work/sign.log"; fail "ssh-keygen -Y sign"; }
echo "tester $(cut -d' ' -f1,2 "$work/key.pub")" >"$work/allowed_signers"
ssh-keygen -Y verify -f "$work/allowed_signers" -I tester -n file -s "$work/msg.sig" <"$work/msg" \
  || fail "ssh-keygen -Y verify refused the agent's signature"
echo "a" >>"$work/msg"
if ssh-keygen -Y verify -f "$work/allowed_signers" -I tester -n file -s "$work/msg.sig" <"$work/msg" >/dev/null 2>&1; then
  fail "a changed message verified"
fi

# A local sshd on the loopback address, key-only, that lets the agent's key in.
cp "$work/key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"
. "$(dirname "$0")/local_sshd.sh"
start_local_sshd "$work" "$work/authorized_keys" || { kill "$sshd_pid" 2>/dev/null; fail "sshd did not start"; }
cleanups+=("kill $sshd_pid 2>/dev/null; wait $sshd_pid 2>/dev/null")
port=$sshd_port
ssh_to() {
  ssh -F /dev/null -p "$port" -o BatchMode=yes -o IdentitiesOnly=yes -i "$work/key.pub" \
    -o IdentityAgent="$sock" -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=accept-new \
    -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o ConnectTimeout=10 \
    "$(id -un)@127.0.0.1" "$@"
}
out=$(ssh_to echo logged-in-through-the-agent 2>"$work/ssh.log") || { cat "$work/ssh.log"; cat "$work/sshd.log"; fail "ssh login"; }
[ "$out" = "logged-in-through-the-agent" ] || fail "ssh printed '$out'"
fingerprint=$(ssh-keygen -lf "$work/key.pub" | cut -d' ' -f2)
grep -qF "approval for $(readlink -f "$(command -v ssh)") $fingerprint" "$work/host.log" \
  || fail "the approval did not name ssh and the key's fingerprint $fingerprint"
echo "ssh: $out"

# Locked: no identities, no signatures, no login.
kill -USR1 "$host_pid"
wait_state locked
set +e
locked=$(ssh-add -L 2>&1); rc=$?
set -e
[ "$rc" = 1 ] && [ "$locked" = "The agent has no identities." ] || fail "locked ssh-add -L said '$locked' ($rc)"
if ssh-keygen -Y sign -f "$work/key.pub" -n file "$work/msg" >/dev/null 2>&1; then fail "signed while locked"; fi
if ssh_to true >/dev/null 2>&1; then fail "logged in while locked"; fi
echo "locked: $locked"

# Unlocked again, it serves again.
kill -USR2 "$host_pid"
wait_state unlocked
[ "$(ssh-add -L)" = "$(cat "$work/key.pub")" ] || fail "not served after unlocking"

# Eight clients that connect and say nothing hold every slot: ssh-add is answered at once, in the
# slot of the one idle longest; the other seven stay open and are served.
python3 - "$sock" "$work/idle" <<'PY' &
import socket, struct, sys, time
path, out = sys.argv[1], sys.argv[2]
idle = []
for _ in range(8):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    idle.append(s)
    time.sleep(0.05)  # one after another, so the first is idle longest
open(out + ".ready", "w").close()
idle[0].settimeout(30)
assert idle[0].recv(1) == b"", "the client idle longest got a byte"
served = 0
for s in idle[1:]:
    s.settimeout(10)
    s.send(struct.pack(">IB", 1, 11))
    served += len(s.recv(5)) == 5
open(out, "w").write("%d\n" % served)
PY
idle_pid=$!
cleanups+=("kill $idle_pid 2>/dev/null; wait $idle_pid 2>/dev/null")
for _ in $(seq 1 100); do [ -f "$work/idle.ready" ] && break; sleep 0.05; done
[ -f "$work/idle.ready" ] || fail "the eight idle clients did not connect"
timeout 30 ssh-add -l >"$work/idle.out" 2>&1 || fail "ssh-add -l did not answer past eight idle clients: $(cat "$work/idle.out")"
echo "ssh-add -l past eight idle clients: $(cat "$work/idle.out")"
wait "$idle_pid" || fail "the client idle longest was not closed"
[ "$(cat "$work/idle")" = 7 ] || fail "only $(cat "$work/idle") of the other seven idle clients were served"

# Eight clients that sent one byte of a frame and stalled hold every slot and are not idle:
# ssh-add waits until their frames are cut, after 10 s.
python3 - "$sock" "$work/slots" <<'PY' &
import socket, sys
path, out = sys.argv[1], sys.argv[2]
stalled = []
for _ in range(8):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.send(b"\0")
    stalled.append(s)
open(out + ".ready", "w").close()
for s in stalled:
    s.settimeout(20)
    assert s.recv(1) == b"", "a stalled client got a byte"
PY
slots_pid=$!
cleanups+=("kill $slots_pid 2>/dev/null; wait $slots_pid 2>/dev/null")
for _ in $(seq 1 100); do [ -f "$work/slots.ready" ] && break; sleep 0.05; done
[ -f "$work/slots.ready" ] || fail "the eight clients did not connect"
started=$(date +%s)
timeout 30 ssh-add -l >"$work/stalled.out" 2>&1 || fail "ssh-add -l did not answer past eight stalled clients: $(cat "$work/stalled.out")"
echo "ssh-add -l past eight stalled clients after $(( $(date +%s) - started )) s: $(cat "$work/stalled.out")"
wait "$slots_pid" || fail "the stalled clients were not closed"
echo "ok"
