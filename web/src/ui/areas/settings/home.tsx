// The settings home: wide, the security page beside the group navigation; narrow, the profile,
// the five groups with what each holds now, and locking or signing out.
import { useEffect, useState } from "react";

import { Avatar, Button, Card, List, ListRow } from "../../kit";
import { useClient, useMinWidth, usePrefs, useSession } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { useShellActions } from "../../shell/shell_actions";
import { SecurityPage, useRecoveryState } from "./security";

const THEME_TEXT = { light: "Tema Crepúsculo", dark: "Tema Medianoche", system: "Tema del sistema" } as const;

export function profileInitial(email: string | null | undefined): string {
  const first = [...(email ?? "").trim()][0];
  return first ? first.toUpperCase() : "M";
}

export function SettingsHomePage() {
  const wide = useMinWidth(900);
  return wide ? <SecurityPage /> : <NarrowHome />;
}

function NarrowHome() {
  const client = useClient();
  const session = useSession();
  const [prefs] = usePrefs();
  const actions = useShellActions();
  const recovery = useRecoveryState(client);
  const [sessions, setSessions] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    client.devices.list().then((l) => live && setSessions(l.length), () => undefined);
    return () => {
      live = false;
    };
  }, [client]);

  const security = recovery ? recovery.summary.text + (recovery.summary.hasKit && recovery.summary.kitText ? ` · Kit ${recovery.summary.kitText}` : "") : "Acceso, bloqueo, kit, contactos";
  const devices = sessions === null ? "Sesiones, extensión, agente SSH" : sessions === 1 ? "1 sesión abierta" : `${sessions} sesiones abiertas`;
  return (
    <SettingsLayout title="Ajustes">
      <div className="mv-settings__stack">
        <Card>
          <div className="mv-settings__profile">
            <Avatar name={session.email ?? "Morvalen"} text={profileInitial(session.email)} circle />
            <span>{session.email ?? ""}</span>
          </div>
        </Card>
        <List label="Ajustes">
          <ListRow title="Seguridad y recuperación" subtitle={security} to="/ajustes/seguridad" />
          <ListRow title="Personas y plan" subtitle="Familia y equipos" to="/ajustes/personas" />
          <ListRow title="Datos y bóvedas" subtitle="Bóvedas, espacios, eliminar cuenta" to="/ajustes/datos" />
          <ListRow title="Dispositivos" subtitle={devices} to="/ajustes/dispositivos" />
          <ListRow title="Apariencia y privacidad" subtitle={THEME_TEXT[prefs.theme]} to="/ajustes/apariencia" />
        </List>
        <div className="mv-settings__actions">
          <Button icon="lock" onClick={() => void actions.lock()}>
            Bloquear ahora
          </Button>
          <Button variant="danger" onClick={() => void actions.signOut()}>
            Cerrar sesión
          </Button>
        </div>
      </div>
    </SettingsLayout>
  );
}
