// Work a screen does not show (a later page's chunk, a worker) waits until the screen is on the
// glass: at start the page's thread, the painting and the worker's script parse all share the CPU.

/** How long after the first frame the deferred work waits, ms. */
export const AFTER_PAINT_DELAY_MS = 300;

export interface Deferred {
  /** Runs the task now if it has not run yet (the user started typing, say). */
  now(): void;
  /** Drops the task if it has not run yet. */
  cancel(): void;
}

type Frame = (fn: () => void) => unknown;

/**
 * Runs `task` once, `delayMs` after the frame that follows the next one (the first one drawn with
 * the screen), or earlier through `now()`.
 */
export function afterFirstPaint(
  task: () => void,
  delayMs = AFTER_PAINT_DELAY_MS,
  frame: Frame = (fn) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : setTimeout(fn, 16)),
): Deferred {
  let state: "waiting" | "done" = "waiting";
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (state !== "waiting") return;
    state = "done";
    if (timer !== undefined) clearTimeout(timer);
    task();
  };
  frame(() =>
    frame(() => {
      if (state === "waiting") timer = setTimeout(run, delayMs);
    }),
  );
  return {
    now: run,
    cancel() {
      state = "done";
      if (timer !== undefined) clearTimeout(timer);
    },
  };
}
