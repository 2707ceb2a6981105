#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(grep -v '^\s*#' "$here/apt-packages.txt" | sed 's/\s*$//' | grep -v '^$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The polkit action the biometric unlock and the approvals ask for. polkit reads
# actions only from this system folder (it watches it: no restart needed).
policy=orvendal.morvalen.desktop.policy
actions=/usr/share/polkit-1/actions
if ! cmp -s "$here/../config/polkit/$policy" "$actions/$policy"; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO install -D -m 0644 "$here/../config/polkit/$policy" "$actions/$policy"
fi
# Node 20 is on the machine already; Debian's own nodejs package is only a fallback.
if ! command -v node >/dev/null; then echo "node is missing" >&2; exit 1; fi
cd "$here/../web"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
