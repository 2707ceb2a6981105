// A member named for shared passwords vaults who has no passwords space yet: the key waits until
// Contraseñas is switched on, so the frame says so and who shared.
import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { Banner, Button } from "../../kit";
import { useClient } from "../../shell/providers";
import { orgsOf } from "./org_data";

type WaitingSpace = Pick<PasswordsSpace, "flags" | "status" | "refresh" | "myPendingShares" | "events">;

const SPACE_EVENTS = ["space.statusChanged", "space.reset", "space.unlocked"];

/** "A", "A y B", "A, B y C". */
const joined = (names: readonly string[]) => (names.length < 2 ? (names[0] ?? "") : `${names.slice(0, -1).join(", ")} y ${names[names.length - 1]}`);

/** Who shared, as the notice says it: the subject names the organisations, and the verb agrees with them. */
export function sharedBySentence(orgs: readonly { name: string; kind: string }[]): string {
  const names = orgs.map((o) => o.name.trim() || (o.kind === "family" ? "Tu familia" : "Tu equipo"));
  return joined(names) + (names.length === 1 ? " te compartió una bóveda de contraseñas." : " te compartieron bóvedas de contraseñas.");
}

function needsSpace(space: WaitingSpace): boolean | null {
  try {
    if (!space.flags().enabled) return false;
    const s = space.status();
    return s.known ? !s.configured : null;
  } catch {
    return false;
  }
}

export function SharedPasswordsWaiting() {
  const client = useClient();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const slot = client.wiring.slots.peek<Partial<WaitingSpace>>("passwords");
  // A client whose passwords side cannot list shares has nothing to say here.
  const space = slot && typeof slot.myPendingShares === "function" && typeof slot.events?.on === "function" ? (slot as WaitingSpace) : null;
  const [sentence, setSentence] = useState<string | null>(null);
  const latest = useRef(0);

  const load = useCallback(async () => {
    if (!space) return;
    // Only the last reading counts: an earlier one may answer after it.
    const turn = ++latest.current;
    const show = (s: string | null) => turn === latest.current && setSentence(s);
    try {
      let needed = needsSpace(space);
      if (needed === null) {
        await space.refresh().catch(() => undefined);
        needed = needsSpace(space);
      }
      if (!needed) return show(null);
      const shares = await space.myPendingShares();
      const ids = [...new Set(shares.map((s) => s.orgId).filter((id): id is string => typeof id === "string"))];
      if (!ids.length) return show(null);
      const orgs = await orgsOf(client).catch(() => []);
      show(sharedBySentence(ids.map((id) => orgs.find((o) => o.orgId === id) ?? { name: "", kind: String(shares.find((s) => s.orgId === id)?.orgKind ?? "team") })));
    } catch {
      // Offline or refused: nothing to tell until the next reading.
      show(null);
    }
  }, [client, space]);

  // Read again on moving between pages too: an organisation's grant reaches this device with no event of its own.
  useEffect(() => {
    void load();
  }, [load, pathname]);
  useEffect(() => {
    const reload = () => void load();
    const stops = [
      client.events.on("serverEvent", (msg) => {
        if ((msg as { type?: unknown } | undefined)?.type === "org.changed") reload();
      }),
      ...(space ? SPACE_EVENTS.map((name) => space.events.on(name, reload)) : []),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }, [client, space, load]);

  // The switching-on page itself needs no pointer to it.
  if (!sentence || pathname.startsWith("/contrasenas/activar")) return null;
  return (
    <Banner
      tone="info"
      icon="key"
      title="Para recibir contraseñas compartidas, activa Contraseñas"
      text={sentence}
      actions={
        <Button size="sm" variant="primary" onClick={() => navigate("/contrasenas/activar")}>
          Activar Contraseñas
        </Button>
      }
    />
  );
}
