// A deadline on the wall clock and the whole seconds left until it, refreshed while it runs.
import { useCallback, useEffect, useState } from "react";

export interface Deadline {
  /** Seconds left, rounded up; 0 once passed or when none is set. */
  left: number;
  active: boolean;
  startFor(seconds: number): void;
  startUntil(atMs: number): void;
  clear(): void;
}

export function useDeadline(onEnd?: () => void): Deadline {
  const [until, setUntil] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until === null) return undefined;
    const tick = () => {
      const t = Date.now();
      setNow(t);
      if (t >= until) {
        setUntil(null);
        onEnd?.();
      }
    };
    const timer = setInterval(tick, 250);
    tick();
    return () => clearInterval(timer);
    // The end callback of the deadline that is running.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [until]);
  const startUntil = useCallback((atMs: number) => {
    setNow(Date.now());
    setUntil(atMs);
  }, []);
  const startFor = useCallback((seconds: number) => startUntil(Date.now() + seconds * 1000), [startUntil]);
  const clear = useCallback(() => setUntil(null), []);
  const left = until === null ? 0 : Math.max(0, Math.ceil((until - now) / 1000));
  return { left, active: until !== null && left > 0, startFor, startUntil, clear };
}

/** A pause imposed on password attempts, in ms, read again every second while it lasts. */
export function usePasswordPause(retryAfterMs: () => number): [number, () => void] {
  const [left, setLeft] = useState(retryAfterMs);
  const refresh = useCallback(() => setLeft(retryAfterMs()), [retryAfterMs]);
  useEffect(() => {
    if (left <= 0) return undefined;
    const t = setTimeout(refresh, Math.min(1_000, left));
    return () => clearTimeout(t);
  }, [left, refresh]);
  return [left, refresh];
}
