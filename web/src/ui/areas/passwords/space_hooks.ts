// The passwords space as the pages see it: the space itself and its status, refreshed on its events.
import { useEffect, useState } from "react";

import type { PasswordsSpace, SpaceStatus } from "../../../sdk/passwords/space";
import { useClient } from "../../shell/providers";

const STATUS_EVENTS = ["space.statusChanged", "space.modeChanged", "space.reset", "space.unlocked", "space.locked", "space.opening"];

export function useSpace(): PasswordsSpace {
  return useClient().wiring.slots.get<PasswordsSpace>("passwords");
}

function statusOf(space: PasswordsSpace): SpaceStatus | null {
  try {
    return space.status();
  } catch {
    return null;
  }
}

/** The space's status; an unknown one is asked of the service once, and again whenever the space locks. */
export function useSpaceStatus(space: PasswordsSpace): [SpaceStatus | null, () => void] {
  const [status, setStatus] = useState(() => statusOf(space));
  useEffect(() => {
    let live = true;
    const read = () => live && setStatus(statusOf(space));
    const ask = () => void space.refresh().then(read, read);
    const stops = STATUS_EVENTS.map((name) => space.events.on(name, read));
    stops.push(space.events.on("space.locked", ask));
    if (!statusOf(space)?.known) ask();
    else read();
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, [space]);
  return [status, () => setStatus(statusOf(space))];
}

/** Events of the space that a screen follows while mounted. */
export function useSpaceEvent(space: PasswordsSpace, name: string, handler: (payload: unknown) => void): void {
  useEffect(() => space.events.on(name, handler), [space, name, handler]);
}
