// One clock for every card: a single timer set to the next whole second (plus 5 ms, so the new
// second has surely begun), running only while something listens.
import { createContext, useCallback, useContext, useRef, useSyncExternalStore } from "react";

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

/**
 * Whether what reads the clock inside it is on screen. Off screen, `useSecondKey` keeps its last
 * answer, so a long list redraws only the cards one can see; coming back wakes them.
 */
export interface ClockGate {
  visible: boolean;
  readonly wake: Set<() => void>;
}

const ALWAYS: ClockGate = { visible: true, wake: new Set() };
export const ClockGateContext = createContext<ClockGate>(ALWAYS);

/**
 * What `pick` makes of the current second, re-rendering the caller only when that changes: a card
 * whose countdown ticks by itself re-renders at its code's step, not every second.
 */
export function useSecondKey(pick: (second: number) => string): string {
  const gate = useContext(ClockGateContext);
  const last = useRef<string | null>(null);
  const sub = useCallback(
    (listener: () => void) => {
      const stop = subscribe(listener);
      gate.wake.add(listener);
      return () => {
        gate.wake.delete(listener);
        stop();
      };
    },
    [gate],
  );
  return useSyncExternalStore(sub, () => {
    if (gate.visible || last.current === null) last.current = pick(read());
    return last.current;
  });
}

/** The second the clock shows now, for reading during a render that `useSecondKey` started. */
export function currentSecond(): number {
  return read();
}

/** How many timers the clock holds now (0 or 1). */
export function clockTimers(): number {
  return timer === null ? 0 : 1;
}
