# Sourced first by a test that runs the local service on its usual port: runs the sourcing script
# again on a private network namespace with the loopback up. X is reached through its socket
# file, which a new network namespace still sees.
if [ -z "${MORVALEN_PAGES_NETNS:-}" ]; then
  export MORVALEN_PAGES_NETNS=1
  if unshare --net -- true 2>/dev/null; then
    exec unshare --net -- bash -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
  elif unshare --net --map-root-user -- true 2>/dev/null; then
    exec unshare --net --map-root-user -- bash -c 'ip link set lo up; exec "$0" "$@"' "$0" "$@"
  fi
fi
