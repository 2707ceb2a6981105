import { useEffect, useState } from "react";

import type { Client } from "../../sdk/client";
import type { PasswordsSpace } from "../../sdk/passwords/space";

export interface PasswordsView {
  enabled: boolean;
  mode: "separated" | "combined";
  unlocked: boolean;
  opening: boolean;
}

export const PASSWORDS_OFF: PasswordsView = Object.freeze({ enabled: false, mode: "combined", unlocked: false, opening: false });

const SPACE_EVENTS = ["space.statusChanged", "space.modeChanged", "space.reset", "space.unlocked", "space.locked", "space.opening"];

type SpaceView = Pick<PasswordsSpace, "flags" | "currentMode" | "unlocked" | "status">;

/** What the frame needs of the passwords space; a client without one has it switched off. */
export function passwordsView(client: Client): PasswordsView {
  const space = client.wiring.slots.peek<SpaceView>("passwords");
  if (!space) return PASSWORDS_OFF;
  try {
    if (!space.flags().enabled) return PASSWORDS_OFF;
    return {
      enabled: true,
      mode: space.currentMode() === "separated" ? "separated" : "combined",
      unlocked: space.unlocked,
      opening: space.status().opening === true,
    };
  } catch {
    return PASSWORDS_OFF;
  }
}

export function usePasswordsView(client: Client): PasswordsView {
  const [view, setView] = useState(() => passwordsView(client));
  useEffect(() => {
    const refresh = () => setView(passwordsView(client));
    // The space tells its own listeners; the switch comes with the configuration.
    const space = client.wiring.slots.peek<{ events?: Client["events"] }>("passwords");
    const stops = [...SPACE_EVENTS.map((name) => (space?.events ?? client.events).on(name, refresh)), client.events.on("configChanged", refresh)];
    refresh();
    return () => {
      for (const stop of stops) stop();
    };
  }, [client]);
  return view;
}
