#!/usr/bin/env bash
# Runs polkitd_test against the real polkitd: a bus of its own stands in for the system
# bus, and polkitd sees, in a mount namespace of its own (bubblewrap), only the action's
# policy file from the repository and one rules file per case, never the machine's. The
# keys go to gnome-keyring on a private session bus with a throw-away home, fresh for
# each case. polkit authorises root for everything, so as root the test runs as nobody.
# Exits 77 (skipped) where polkitd or bubblewrap cannot run here.
set -euo pipefail
bin=$1
policy=$2
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] || { echo "skipped: no polkitd"; exit 77; }
command -v bwrap >/dev/null || { echo "skipped: no bubblewrap"; exit 77; }

work=$(mktemp -d)
# polkitd started as root changes to its own user, which must reach the bus and its files.
chmod 711 "$work"
bus_pid="" pk_pid="" wrapper=""
cleanup() {
  [ -z "$pk_pid" ] || kill "$pk_pid" 2>/dev/null || true
  for p in $wrapper $bus_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
as=()
if [ "$(id -u)" -eq 0 ]; then
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
user=$("${as[@]}" id -un)
mkdir -p "$work/actions" "$work/no-actions" "$work/rules"
# A copy the other user can run wherever the checkout is (a private folder's build tree is not).
cp "$bin" "$work/polkitd_test"
chmod 755 "$work/polkitd_test"
bin=$work/polkitd_test
cp "$policy" "$work/actions/"

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/system_bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>"$work/bus.log" &
bus_pid=$!
bus=unix:path=$work/system_bus
for _ in $(seq 1 100); do [ -S "$work/system_bus" ] && break; sleep 0.05; done

owned() {
  gdbus call --address "$bus" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.PolicyKit1 2>/dev/null | grep -q true
}

# One polkitd with these actions and this rule's result for our action (none: no rule).
start_polkitd() {
  local actions=$1 result=$2
  rm -f "$work/rules/"* "$work/info.json"
  if [ -n "$result" ]; then
    cat >"$work/rules/10-morvalen-test.rules" <<RULES
polkit.addRule(function (action, subject) {
  if (action.id == "orvendal.morvalen.desktop.verify-user" && subject.user == "$user")
    return polkit.Result.$result;
});
RULES
  fi
  # bubblewrap names the pid of polkitd itself on its info descriptor: that is the one to end.
  DBUS_SYSTEM_BUS_ADDRESS=$bus bwrap --die-with-parent --info-fd 3 --dev-bind / / \
    --bind "$actions" /usr/share/polkit-1/actions --bind "$work/rules" /etc/polkit-1/rules.d \
    --tmpfs /usr/share/polkit-1/rules.d "$polkitd" --no-debug >>"$work/polkitd.log" 2>&1 3>"$work/info.json" &
  wrapper=$!
  for _ in $(seq 1 100); do
    pk_pid=$(sed -n 's/.*"child-pid": *\([0-9]*\).*/\1/p' "$work/info.json" 2>/dev/null || true)
    [ -n "$pk_pid" ] && break
    sleep 0.05
  done
  for _ in $(seq 1 100); do owned && return 0; kill -0 "$wrapper" 2>/dev/null || break; sleep 0.05; done
  echo "skipped: polkitd does not run here:"; cat "$work/polkitd.log"; exit 77
}
stop_polkitd() {
  kill "$pk_pid" 2>/dev/null || true
  wait "$wrapper" 2>/dev/null || true
  pk_pid="" wrapper=""
  for _ in $(seq 1 100); do owned || return 0; sleep 0.05; done
  echo "polkitd did not end"; exit 1
}

failed=0
run_case() {
  local actions=$1 result=$2 name=$3 home=$work/$3
  start_polkitd "$actions" "$result"
  mkdir -p "$home"/{home,data,run,config,cache,tmp}
  chmod 700 "$home/run"
  [ ${#as[@]} -eq 0 ] || chown -R nobody:nogroup "$home"
  "${as[@]}" env HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" TMPDIR="$home/tmp" MORVALEN_POLKITD_BUS="$bus" \
    dbus-run-session -- sh -c '
      printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      # Not before the daemon holds its name: the bus would start a second one on the same files.
      gdbus wait --session --timeout 10 org.freedesktop.secrets
      "$1" --gtest_filter="RealPolkitd.$2"' sh "$bin" "$name" || failed=1
  stop_polkitd
}
run_case "$work/actions" YES Granted
run_case "$work/actions" NO Denied
run_case "$work/actions" "" DefaultsOutsideAnActiveSession
run_case "$work/no-actions" YES ActionNotInstalled
run_case "$work/actions" AUTH_SELF AuthenticationWithoutAnAgent
exit $failed
