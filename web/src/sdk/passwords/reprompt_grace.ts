// The five minutes after a re-authentication during which a re-prompt login shows and copies its
// secrets without asking again; the pages and the quick window share it, and any lock of the space
// ends it.
import type { EventEmitter } from "../client/events";

export const REPROMPT_GRACE_MS = 300_000;

export interface RepromptGrace {
  /** True within the window after the last successful re-authentication. */
  fresh(): boolean;
  mark(): void;
  clear(): void;
}

interface GraceHost {
  events: Pick<EventEmitter, "on">;
}

const graces = new WeakMap<GraceHost, RepromptGrace>();

export function repromptGrace(space: GraceHost, now: () => number = Date.now): RepromptGrace {
  let grace = graces.get(space);
  if (grace) return grace;
  let at: number | null = null;
  grace = {
    fresh: () => at !== null && now() - at < REPROMPT_GRACE_MS && now() >= at,
    mark: () => {
      at = now();
    },
    clear: () => {
      at = null;
    },
  };
  space.events.on("space.locked", () => grace!.clear());
  graces.set(space, grace);
  return grace;
}
