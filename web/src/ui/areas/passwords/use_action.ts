// One action of a form at a time: busy while it runs, its failure as the text of its code.
import { useCallback, useRef, useState } from "react";

import { spaceErrorText } from "./texts";

export interface Action {
  busy: boolean;
  error: string | null;
  setError(text: string | null): void;
  /** Runs `task` unless one runs already; false when it failed (its text is then shown). */
  run(task: () => Promise<void>, fallback?: string): Promise<boolean>;
}

export function useAction(toText: (error: unknown, fallback?: string) => string = spaceErrorText): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const run = useCallback(async (task: () => Promise<void>, fallback?: string) => {
    if (running.current) return false;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await task();
      return true;
    } catch (e) {
      setError(toText(e, fallback));
      return false;
    } finally {
      running.current = false;
      setBusy(false);
    }
    // The mapper is fixed for a form's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return { busy, error, setError, run };
}
