#!/usr/bin/env bash
# Runs the libFuzzer targets for a while (default 300 s each) from a copy of their seed
# corpora and ends with a table of executions and findings per target; what a target
# finds is left in build/fuzz-findings/<target>/.
#   bash bench/fuzz.sh [seconds per target] [build folder] [target...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
build=$(cd "${2:-$root/build}" && pwd) || exit 1
shift $(($# > 2 ? 2 : $#))
findings=$build/fuzz-findings
failed=0
shopt -s nullglob
if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("$build/tests/fuzz/${name}_fuzzer"); done
else
  targets=("$build"/tests/fuzz/*_fuzzer)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/tests/fuzz (is clang++ installed?)"; exit 1; }
summary=()
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzzer)
  [ -x "$bin" ] || { echo "no target $name"; failed=1; continue; }
  work=$(mktemp -d)
  cp "$root/tests/fuzz/${name}_corpus"/* "$work"/
  rm -rf "${findings:?}/$name"
  mkdir -p "$findings/$name"
  echo "== $name: ${seconds}s"
  (cd "$findings/$name" && nice "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>"$findings/$name/log") \
    || { failed=1; echo "   found a fault: $findings/$name"; tail -30 "$findings/$name/log"; }
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/$name/log" | tail -1)
  found=$(find "$findings/$name" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  summary+=("$(printf '%-18s %12s execs  %s findings' "$name" "${execs:-?}" "$found")")
  rm -rf "$work"
done
printf '%s\n' "${summary[@]}"
exit $failed
