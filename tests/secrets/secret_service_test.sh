#!/bin/sh
# Runs secret_service_test against gnome-keyring in a private session bus with a
# throw-away home, twice: the second process must find what the first stored.
set -eu
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A keyring password, since an empty one makes the daemon ask for confirmation.
exec dbus-run-session -- sh -c '
  printf %s morvalen-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$1" --gtest_filter="OffTheGtkThread.*" && "$1" --gtest_filter="FirstRun.*" && "$1" --gtest_filter="SecondRun.*"' sh "$bin"
