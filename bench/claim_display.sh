# Sourced by the benchmarks that start an X server: claim_display WORKDIR XVFB_ARGS... starts Xvfb
# on a number claimed through its lock file in /tmp, which every process on the machine sees, and
# exports DISPLAY once the display answers. (-displayfd alone probes for a free socket, and in a
# network namespace of its own sees only that namespace's sockets: several runs were all handed :0.)
# Sets claimed_xvfb to the server's process id.
claim_display() {
  local work=$1 candidate got attempt
  shift
  candidate=$((200 + RANDOM % 3000))
  for attempt in 1 2 3 4 5 6 7 8; do
    rm -f "$work/display"; mkfifo "$work/display"
    Xvfb ":$candidate" -displayfd 3 "$@" 3>"$work/display" 2>"$work/xvfb.log" &
    claimed_xvfb=$!
    # An Xvfb that finds the number taken exits at once, which ends the read.
    if read -r -t 30 got <"$work/display" && [ "$got" = "$candidate" ] \
      && DISPLAY=":$candidate" XAUTHORITY=/dev/null timeout 15 xdpyinfo >/dev/null 2>&1; then
      export DISPLAY=":$candidate"
      unset XAUTHORITY
      return 0
    fi
    kill "$claimed_xvfb" 2>/dev/null; wait "$claimed_xvfb" 2>/dev/null
    candidate=$((candidate + 1 + RANDOM % 50))
  done
  echo "no X display came up:"; cat "$work/xvfb.log"
  return 1
}
