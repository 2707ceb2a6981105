// The tools home: the passwords tools when the space is switched on, then moving and keeping data,
// each with its state at a glance.
import { useEffect, useState } from "react";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import type { SessionSnapshot } from "../../../sdk/session/snapshot";
import { Badge, Card, List, ListRow, PageHead, type Tone } from "../../kit";
import { usePasswordsView } from "../../shell/passwords_view";
import { useClient, useSession } from "../../shell/providers";

export const HOME_TEXTS = {
  title: "Herramientas",
  lead: "Todo lo que no es tu lista diaria, en un solo lugar.",
  care: "Cuidar tus contraseñas",
  health: "Salud",
  healthText: "Débiles, repetidas o filtradas.",
  healthLocked: "Contraseñas bloqueada",
  toReview: (n: number) => `${n} por revisar`,
  allGood: "Todo bien",
  generator: "Generador",
  generatorText: "Contraseñas y frases nuevas.",
  masked: "Correos enmascarados",
  maskedText: "Un correo distinto para cada sitio.",
  maskedOff: "No disponible por ahora",
  data: "Mover y mantener tus datos",
  importExport: "Importar y exportar",
  importWithPasswords: "Desde 1Password, Google, Authy, CSV o .env. Códigos y contraseñas en la misma pantalla.",
  importCodesOnly: "Desde Google, Authy, Aegis, 2FAS y más. También tu copia cifrada.",
  otherDevice: "Configurar otro dispositivo",
  otherDeviceText: "Escanea un QR y listo.",
  status: "Estado de sincronización",
  statusText: "Integridad, conflictos y último respaldo.",
  synced: "Todo al día",
  pending: (n: number) => `${n} por subir`,
  offline: "Sin conexión",
  check: "Revisar",
} as const;

export type SyncState = "offline" | "pending" | "error" | "synced";

/** The session's sync as the tools tell it: offline first, then pending writes, then a failed last sync. */
export function syncState(s: Pick<SessionSnapshot, "online" | "sync">): SyncState {
  if (!s.online) return "offline";
  if (s.sync.pending > 0) return "pending";
  if (s.sync.lastError) return "error";
  return "synced";
}

export function syncChip(s: Pick<SessionSnapshot, "online" | "sync">): { text: string; tone: Tone } {
  const T = HOME_TEXTS;
  switch (syncState(s)) {
    case "offline":
      return { text: T.offline, tone: "warning" };
    case "pending":
      return { text: T.pending(s.sync.pending), tone: "accent" };
    case "error":
      return { text: T.check, tone: "danger" };
    case "synced":
      return { text: T.synced, tone: "success" };
  }
}

/** The health chip: locked, the weak and reused passwords to review, or all good. */
export function healthChip(space: Pick<PasswordsSpace, "unlocked" | "healthReport">): { text: string; tone: Tone } {
  const T = HOME_TEXTS;
  if (!space.unlocked) return { text: T.healthLocked, tone: "neutral" };
  try {
    const { counts } = space.healthReport();
    const n = counts.weak + counts.reused;
    return n > 0 ? { text: T.toReview(n), tone: "warning" } : { text: T.allGood, tone: "success" };
  } catch {
    return { text: T.healthLocked, tone: "neutral" };
  }
}

export function ToolsHomePage() {
  const client = useClient();
  const session = useSession();
  const passwords = usePasswordsView(client);
  const space = client.wiring.slots.peek<PasswordsSpace>("passwords");
  const [health, setHealth] = useState<{ text: string; tone: Tone } | null>(null);
  useEffect(() => {
    if (!space || !passwords.enabled) return undefined;
    const read = () => setHealth(healthChip(space));
    read();
    return space.events.on("logins.changed", read);
  }, [space, passwords.enabled, passwords.unlocked]);
  const T = HOME_TEXTS;
  const maskedOn = passwords.enabled && space?.flags().maskedEmail === true;
  const sync = syncChip(session);
  return (
    <section className="tl-page">
      <PageHead title={T.title} subtitle={T.lead} />
      {passwords.enabled ? (
        <Card title={T.care}>
          <List label={T.care}>
            <ListRow title={T.health} subtitle={T.healthText} to="/herramientas/salud" trailing={health ? <Badge tone={health.tone}>{health.text}</Badge> : null} />
            <ListRow title={T.generator} subtitle={T.generatorText} to="/herramientas/generador" />
            {maskedOn ? (
              <ListRow title={T.masked} subtitle={T.maskedText} to="/herramientas/correos-enmascarados" />
            ) : (
              <ListRow title={T.masked} subtitle={T.maskedOff} chevron={false} />
            )}
          </List>
        </Card>
      ) : null}
      <Card title={T.data}>
        <List label={T.data}>
          <ListRow title={T.importExport} subtitle={passwords.enabled ? T.importWithPasswords : T.importCodesOnly} to="/herramientas/importar-exportar" />
          <ListRow title={T.otherDevice} subtitle={T.otherDeviceText} to="/herramientas/otro-dispositivo" />
          <ListRow title={T.status} subtitle={T.statusText} to="/herramientas/estado" trailing={<Badge tone={sync.tone}>{sync.text}</Badge>} />
        </List>
      </Card>
    </section>
  );
}
