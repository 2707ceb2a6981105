// One clock for every card: a single timer set to the next whole second (plus 5 ms, so the new
// second has surely begun), running only while something listens.
import { useSyncExternalStore } from "react";

const listeners = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | null = null;
let second = Math.floor(Date.now() / 1000);

function arm(): void {
  const now = Date.now();
  timer = setTimeout(tick, 1000 - (now % 1000) + 5);
}

function tick(): void {
  timer = null;
  second = Math.floor(Date.now() / 1000);
  for (const l of [...listeners]) l();
  if (listeners.size > 0) arm();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === null) {
    second = Math.floor(Date.now() / 1000);
    arm();
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  };
}

function read(): number {
  // Idle, the stored second may be old: nothing has been ticking it.
  if (timer === null) second = Math.floor(Date.now() / 1000);
  return second;
}

/** The current whole second (Unix seconds), re-rendering the caller when it changes. */
export function useSecond(): number {
  return useSyncExternalStore(subscribe, read);
}

/** How many timers the clock holds now (0 or 1). */
export function clockTimers(): number {
  return timer === null ? 0 : 1;
}
