#!/usr/bin/env bash
# Runs every libFuzzer target for a while (default 300 s each) from a copy of its seed
# corpus; what it finds is left in build/fuzz-findings/<target>/.
#   bash bench/fuzz.sh [seconds per target] [build folder]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
build=${2:-$root/build}
findings=$build/fuzz-findings
failed=0
shopt -s nullglob
targets=("$build"/tests/fuzz/*_fuzzer)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/tests/fuzz (is clang++ installed?)"; exit 1; }
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzzer)
  work=$(mktemp -d)
  cp "$root/tests/fuzz/${name}_corpus"/* "$work"/
  mkdir -p "$findings/$name"
  echo "== $name: ${seconds}s"
  (cd "$findings/$name" && nice "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>"$findings/$name/log") \
    || { failed=1; echo "   found a fault: $findings/$name"; tail -30 "$findings/$name/log"; }
  grep -E '^stat::number_of_executed_units|^cov:' "$findings/$name/log" | tail -2
  rm -rf "$work"
done
exit $failed
