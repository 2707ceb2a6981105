#!/usr/bin/env bash
# Runs a program with its own home, data and runtime folders, removed afterwards.
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$@"
