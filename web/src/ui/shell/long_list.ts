// A long list (the thousands of rows of an import's preview) leaves the page a slice per task:
// taken off in one, its rows held the page's thread for a tenth of a second and more.
import { useCallback, useEffect, useRef, useState } from "react";

export const ROWS_PER_DRAIN = 200;

interface Draining {
  end: number;
  done: () => void;
}

/**
 * `end`: how many rows to draw at most (null: all); `drain(total, top)` brings `top` into view and
 * then takes the rows off from the last one, a slice per render, so the rows still drawn never move;
 * it resolves once none is left (at once on a hidden page, which draws nothing). A new `reset` draws
 * every row again.
 */
export function useDrain(reset: unknown): { end: number | null; drain(total: number, top?: Element | null): Promise<void> } {
  const [state, setState] = useState<Draining | null>(null);
  const pending = useRef<(() => void) | null>(null);
  useEffect(() => setState(null), [reset]);
  useEffect(() => {
    if (!state) return undefined;
    if (state.end <= 0) {
      pending.current = null;
      state.done();
      return undefined;
    }
    // After the slice before was drawn, so every slice is a task of its own.
    const timer = setTimeout(() => setState((s) => (s ? { ...s, end: Math.max(0, s.end - ROWS_PER_DRAIN) } : s)), 0);
    return () => clearTimeout(timer);
  }, [state]);
  // A page left meanwhile lets its caller go on.
  useEffect(() => () => pending.current?.(), []);
  const drain = useCallback(
    (total: number, top?: Element | null) =>
      new Promise<void>((resolve) => {
        pending.current = resolve;
        const hidden = typeof document !== "undefined" && document.visibilityState === "hidden";
        top?.scrollIntoView?.({ block: "nearest" });
        setState({ end: hidden ? 0 : Math.max(0, total - ROWS_PER_DRAIN), done: resolve });
      }),
    [],
  );
  return { end: state?.end ?? null, drain };
}
