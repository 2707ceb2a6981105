#!/usr/bin/env bash
# Runs each property target of the front end's readers of outside input for a while (default 60 s
# each) and prints the inputs tried, the slowest input and any finding per target; a finding prints
# its shrunk input and the seed that replays it (MORVALEN_FUZZ_SEED=<seed>).
#   bash bench/web/fuzz_front.sh [seconds per target] [seed]
# Run it in its own namespace on a shared machine, as the other benchmarks are.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
report=$(mktemp)
trap 'rm -f "$report"' EXIT
cd "$root/web"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; ${seconds}s per target"
MORVALEN_FUZZ_SECONDS=$seconds MORVALEN_FUZZ_REPORT=$report ${2:+MORVALEN_FUZZ_SEED=$2} \
  nice npx vitest run --maxWorkers=4 src/sdk/fuzz >"$report.log" 2>&1
status=$?
node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map(JSON.parse);
  for (const r of lines) console.log(`${r.failed ? "FOUND" : "ok   "} ${r.name.padEnd(40)} ${String(r.runs).padStart(9)} inputs, slowest ${r.slowestMs} ms${r.failed ? "\n" + r.message : ""}`);
  console.log(`${lines.length} targets, ${lines.filter((r) => r.failed).length} with findings`);
' "$report"
[ $status -eq 0 ] || tail -40 "$report.log"
rm -f "$report.log"
exit $status
