# Sourced by the tests that log in with OpenSSH through the agent: a local sshd on the loopback
# address, key-only, with its host key, config and log in a folder of the caller's.
#   start_local_sshd FOLDER AUTHORIZED_KEYS  sets sshd_port and sshd_pid once sshd takes connections;
#                                            status 1 (with sshd's log printed) when it does not start
start_local_sshd() {
  local dir=$1 keys=$2 _
  sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ssh-keygen -q -t ed25519 -N '' -f "$dir/sshd_host_key"
  cat >"$dir/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $dir/sshd_host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowAgentForwarding no
CONF
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd && chmod 755 /run/sshd  # sshd's privilege-separation folder
  fi
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/sshd.log"
  return 1
}
