/**
 * A timing trace of the space's unlock and sync, for diagnosis. Nothing is written unless the page sets
 * `globalThis.__morvalenPerf`; then each timed step logs one "[mperf] " line and `__mperfActivity` names the step
 * running now.
 */
interface PerfGlobal {
  __morvalenPerf?: unknown;
  __mperfActivity?: string;
}

const perf = globalThis as PerfGlobal;

function tracing(): boolean {
  return !!perf.__morvalenPerf;
}

function now(): number {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}

/** Runs `run` and logs how long it took, with the detail `detail` gives of its result. */
export async function timed<T>(label: string, run: () => Promise<T>, detail?: (result: T) => string): Promise<T> {
  if (!tracing()) return run();
  const start = now();
  let extra = "";
  try {
    const result = await run();
    if (detail) extra = " " + detail(result);
    return result;
  } finally {
    console.log(`[mperf] ${label} ${Math.round(now() - start)}ms${extra}`);
  }
}

/** Names `step` as the current activity while `run` runs; the step before it is current again after. */
export async function activity<T>(step: string, run: () => Promise<T>): Promise<T> {
  if (!tracing()) return run();
  const before = perf.__mperfActivity;
  perf.__mperfActivity = step;
  try {
    return await run();
  } finally {
    perf.__mperfActivity = before ?? "idle";
  }
}

/** The space has nothing running any more. */
export function idle(): void {
  if (tracing()) perf.__mperfActivity = "idle";
}
