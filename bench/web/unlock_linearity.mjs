// The unlock's growth with the stored codes, printed the same by the Node and WebKitGTK benchmarks.
// `results` are { codes, ms, bareMs } in increasing size; the bare work does not grow with the codes,
// so the time beyond it is what would show an unlock reading them.
export function unlockLinearity(results) {
  const perItem = (x) => (x.ms * 1000) / x.codes;
  const lines = [`linearity, unlock time per stored code: ${results.map((x) => `${x.codes}: ${perItem(x).toFixed(2)} µs (beyond the bare work ${(x.ms - x.bareMs).toFixed(1)} ms)`).join("; ")}`];
  if (results.length > 1) {
    const first = results[0];
    const last = results[results.length - 1];
    lines.push(`  per code, ${last.codes} against ${first.codes}: ${(perItem(last) / perItem(first)).toFixed(2)}x (1.00 is linear; below, the unlock does not grow with the codes)`);
  }
  return lines.join("\n");
}
