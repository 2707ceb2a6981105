// The recovery service as the pages see it, and the reload that follows its events.
import { useEffect } from "react";

import type { Client } from "../../sdk/client";
import type { RecoveryService } from "../../sdk/recovery/recovery_service";

export const recoveryOf = (client: Client) => client.recovery as RecoveryService;

const EVENT_TYPES = (type: unknown) => typeof type === "string" && (type.startsWith("recovery.") || type.startsWith("contact."));

/** Reloads on an interval and on the recovery and contact events, as long as the page is open. */
export function useRecoveryReload(client: Client, everyMs: number, reload: () => void) {
  useEffect(() => {
    const t = setInterval(reload, everyMs);
    const stops = [
      client.events.on<{ type?: unknown }>("serverEvent", (e) => EVENT_TYPES(e?.type) && reload()),
      client.events.on<{ kind?: unknown }>("security", (e) => typeof e?.kind === "string" && e.kind.startsWith("recovery") && reload()),
      client.events.on("recoveryRequestsChanged", () => reload()),
    ];
    return () => {
      clearInterval(t);
      for (const s of stops) s();
    };
  }, [client, everyMs, reload]);
}
