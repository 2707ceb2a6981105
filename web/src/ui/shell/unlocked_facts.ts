// What the frame's notices are made of, and how they are read while the session is unlocked.
import { useCallback, useEffect, useRef, useState } from "react";

import type { IconName, NoticeTone } from "../kit";
import { useSession } from "./providers";

export interface Nudge {
  /** Changes when what the nudge is about changes, so a put-away nudge comes back for something new. */
  id: string;
  tone: NoticeTone;
  icon: IconName;
  title: string;
  text?: string;
  action?: { label: string; to: string };
}

/**
 * What `load` last answered while the session is unlocked and `enabled` (null otherwise), loaded now and on
 * each `reload`; an answer that a later reload overtook is dropped. `load` changes only with `deps`.
 */
export function useUnlockedFacts<T>(load: () => Promise<T>, enabled: boolean, deps: readonly unknown[]): { facts: T | null; reload: () => void } {
  const on = useSession().status === "unlocked" && enabled;
  const [facts, setFacts] = useState<T | null>(null);
  const latest = useRef(0);
  const reload = useCallback(() => {
    const run = ++latest.current;
    if (!on) {
      setFacts(null);
      return;
    }
    load().then((f) => run === latest.current && setFacts(() => f), () => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [on, ...deps]);
  useEffect(() => {
    reload();
    return () => {
      latest.current++;
    };
  }, [reload]);
  return { facts: on ? facts : null, reload };
}
