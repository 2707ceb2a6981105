import { useEffect, useState } from "react";

import type { Client } from "../../sdk/client";

export interface PasswordsView {
  enabled: boolean;
  mode: "separated" | "combined";
  unlocked: boolean;
  opening: boolean;
}

export const PASSWORDS_OFF: PasswordsView = Object.freeze({ enabled: false, mode: "combined", unlocked: false, opening: false });

const SPACE_EVENTS = ["space.statusChanged", "space.modeChanged", "space.reset", "space.unlocked", "space.locked", "space.opening"];

interface SpaceLike {
  enabled?: boolean | (() => boolean);
  isEnabled?: () => boolean;
  mode?: string | (() => string);
  isUnlocked?: () => boolean;
  unlocked?: boolean;
  opening?: boolean | (() => boolean);
}

const read = <T>(v: T | (() => T) | undefined): T | undefined => (typeof v === "function" ? (v as () => T)() : v);

/** What the frame needs of the passwords space; a client without one has it switched off. */
export function passwordsView(client: Client): PasswordsView {
  const space = client.wiring.slots.peek<SpaceLike>("passwords");
  if (!space) return PASSWORDS_OFF;
  try {
    const enabled = Boolean(space.isEnabled ? space.isEnabled() : read(space.enabled));
    if (!enabled) return PASSWORDS_OFF;
    return {
      enabled,
      mode: read(space.mode) === "separated" ? "separated" : "combined",
      unlocked: Boolean(space.isUnlocked ? space.isUnlocked() : space.unlocked),
      opening: Boolean(read(space.opening)),
    };
  } catch {
    return PASSWORDS_OFF;
  }
}

export function usePasswordsView(client: Client): PasswordsView {
  const [view, setView] = useState(() => passwordsView(client));
  useEffect(() => {
    const refresh = () => setView(passwordsView(client));
    const stops = SPACE_EVENTS.map((name) => client.events.on(name, refresh));
    refresh();
    return () => {
      for (const stop of stops) stop();
    };
  }, [client]);
  return view;
}
