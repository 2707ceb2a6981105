#!/usr/bin/env bash
# Two runs of the web-view test over one data folder: what the first stores, the
# second reads back.
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "no display"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
MORVALEN_STORAGE_PHASE=write "$1" --gtest_filter='*IndexedDb*'
MORVALEN_STORAGE_PHASE=read "$1" --gtest_filter='*IndexedDb*'
