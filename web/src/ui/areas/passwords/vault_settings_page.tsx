// The settings of one passwords vault, and the passwords vaults listed in "Datos y bóvedas".
import "./passwords.css";

import { Link, useParams } from "react-router";

import type { VaultSummary } from "../../../sdk/passwords/space_content";
import { Card, EmptyState, List, ListRow, NoticeBox, Toggle, useToast } from "../../kit";
import { urls } from "../../shell/paths";
import { SettingsLayout } from "../../shell/settings_shell";
import { useListData } from "./list_data";
import { orderVaults, sharedVault, vaultLabel } from "./list_model";
import { plural } from "./list_texts";
import { useSpace, useSpaceStatus } from "./space_hooks";
import { spaceErrorText } from "./texts";

const KIND_LABEL: Record<string, string> = { family: "Bóveda familiar", team: "Bóveda de equipo", personal: "Bóveda personal" };
const isAdmin = (v: VaultSummary) => !v.blocked && (v.role === "owner" || v.role === "admin");
const itemCount = (n: number) => (n === 1 ? "1 elemento" : `${n} elementos`);

/** The unlocked space's vaults, restricted folder vaults aside, each to its settings. */
export function PasswordsVaultList() {
  const space = useSpace();
  useSpaceStatus(space);
  const data = useListData(space);
  if (!space.unlocked) return null;
  const counts = new Map<string, number>();
  for (const r of data.rows) counts.set(r.entry.vaultId, (counts.get(r.entry.vaultId) ?? 0) + 1);
  return (
    <List label="Bóvedas de Contraseñas">
      {orderVaults(data.vaults.filter((v) => !v.restricted)).map(({ vault }) => (
        <ListRow key={vault.vaultId} title={vaultLabel(vault)} subtitle={itemCount(counts.get(vault.vaultId) ?? 0)} to={urls.passwordsVaultSettings(vault.vaultId)} chevron />
      ))}
    </List>
  );
}

export function PasswordsVaultSettingsPage() {
  const space = useSpace();
  useSpaceStatus(space);
  const data = useListData(space);
  const toast = useToast();
  const { vaultId = "" } = useParams();
  const vault = data.vaults.find((v) => v.vaultId === vaultId && !v.restricted);
  if (!space.unlocked) {
    return (
      <SettingsLayout title="Bóveda de contraseñas">
        <EmptyState icon="lock" text="Desbloquea Contraseñas para ver esta bóveda." actions={<Link to="/contrasenas/desbloquear">Desbloquear Contraseñas</Link>} />
      </SettingsLayout>
    );
  }
  if (!vault) {
    return (
      <SettingsLayout title="Bóveda de contraseñas">
        <EmptyState icon="search" text="No encontramos esta bóveda de Contraseñas." />
      </SettingsLayout>
    );
  }
  const name = vaultLabel(vault);
  const items = data.rows.filter((r) => r.entry.vaultId === vaultId).length;
  const people = vault.memberCount ?? 1;
  const shared = sharedVault(vault);
  const admin = isAdmin(vault);
  const manageable = admin && vault.type !== "personal";
  const setPrivate = async (on: boolean) => {
    try {
      await space.setNewFoldersPrivate(vaultId, on);
      toast.show(on ? "Carpetas nuevas privadas: activado" : "Carpetas nuevas privadas: desactivado", { icon: "check" });
    } catch (e) {
      toast.show(spaceErrorText(e), { icon: "alert-circle" });
    }
  };
  return (
    <SettingsLayout title={`Ajustes de la bóveda «${name}»`}>
      <div className="mv-settings__stack">
        <nav className="pw-hint" aria-label="Ruta">
          <Link to="/ajustes/datos">Datos y bóvedas</Link> › {name}
        </nav>
        <p className="pw-hint">
          {KIND_LABEL[vault.type] ?? "Bóveda"} · {plural(people, "persona", "personas")} · Contraseñas · {itemCount(items)}
        </p>
        {shared ? (
          <Card title="Carpetas">
            {manageable ? (
              <Toggle
                label="Carpetas nuevas privadas"
                description="Solo quien crea la carpeta y los administradores la verán. Da acceso a otros desde la carpeta."
                checked={vault.newFoldersPrivate}
                onChange={(on) => void setPrivate(on)}
              />
            ) : (
              <p>
                Carpetas nuevas privadas: <strong>{vault.newFoldersPrivate ? "Activado" : "Desactivado"}</strong>
              </p>
            )}
            <p className="pw-hint">Activado por defecto en bóvedas compartidas. Cambiarlo no afecta a las carpetas que ya existen.</p>
          </Card>
        ) : null}
        <Card title="Más ajustes">
          <List label="Más ajustes">
            {shared && vault.orgId ? (
              <ListRow title="Personas y permisos" subtitle={plural(people, "persona", "personas")} to={`/contrasenas/compartidas/${vault.type === "family" ? "familia" : "equipo"}/${encodeURIComponent(vault.orgId)}`} chevron />
            ) : null}
            <ListRow title="Nombre y color" to="/contrasenas/bovedas" chevron />
            {manageable ? <ListRow title="Eliminar bóveda" to="/contrasenas/bovedas" chevron /> : null}
          </List>
        </Card>
        {!admin ? <NoticeBox tone="neutral">Solo los administradores de la bóveda pueden cambiar estos ajustes.</NoticeBox> : null}
      </div>
    </SettingsLayout>
  );
}
