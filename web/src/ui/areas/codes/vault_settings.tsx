// The settings pages of codes vaults: "Datos y bóvedas" and the settings of one vault.
import { useCallback, useState } from "react";
import { Link, useParams } from "react-router";

import type { VaultSummary } from "../../../sdk/codes/vault_service";
import { Card, EmptyState, IconButton, List, ListRow, Menu, NoticeBox, Toggle, useToast, type Point } from "../../kit";
import { urls } from "../../shell/paths";
import { usePasswordsView } from "../../shell/passwords_view";
import { useClient } from "../../shell/providers";
import { SettingsLayout } from "../../shell/settings_shell";
import { PasswordsModeList } from "../passwords/mode_row";
import { PasswordsVaultList } from "../passwords/vault_settings_page";
import { deleteRefusal, VaultDeleteDialog } from "../../vaults/vault_manager";
import { VaultPolicySwitch } from "../../vaults/vault_policy";
import { useCodesVaultSpace } from "./vaults_page";
import { codesCache, useCodesData } from "./data";
import { count, sortVaults, vaultLabel } from "./texts";

/** A codes vault's "Pedir verificación antes de compartir", as its settings and members pages show it. */
export function CodesVaultPolicy(props: { vaultId: string; admin: boolean }) {
  const client = useClient();
  const { vaultId } = props;
  const read = useCallback(() => client.vaults.vaultPolicy(vaultId), [client, vaultId]);
  const write = useCallback((on: boolean) => client.vaults.setVaultPolicy(vaultId, { requireVerifiedMembers: on }), [client, vaultId]);
  return <VaultPolicySwitch admin={props.admin} read={read} write={write} />;
}

const isAdmin = (v: VaultSummary) => !v.blocked && (v.role === "owner" || v.role === "admin");

function vaultDetail(v: VaultSummary, codes: number): string {
  const who =
    v.type === "personal"
      ? "Solo tú"
      : v.type === "family"
        ? v.memberCount && v.memberCount > 1
          ? `Familia · compartida con ${v.memberCount} personas`
          : "Familia"
        : "La administra el equipo";
  return v.blocked ? who : `${who} · ${count(codes, "código", "códigos")}`;
}

export function DataSettingsPage() {
  const client = useClient();
  const data = useCodesData(client);
  const passwords = usePasswordsView(client);
  const counts = new Map<string, number>();
  for (const e of data.entries) counts.set(e.ref.vaultId, (counts.get(e.ref.vaultId) ?? 0) + 1);
  const top = sortVaults(data.vaults.filter((v) => !v.parentVaultId));
  const children = (parent: string) => sortVaults(data.vaults.filter((v) => v.parentVaultId === parent));
  const space = useCodesVaultSpace(client);
  const [menu, setMenu] = useState<{ vault: VaultSummary; at: Point } | null>(null);
  const [deleting, setDeleting] = useState<VaultSummary | null>(null);
  const row = (v: VaultSummary, nested = false) => {
    const title = nested ? `Carpeta restringida · ${vaultLabel(v)}` : vaultLabel(v);
    return (
      <ListRow
        key={v.vaultId}
        title={title}
        subtitle={vaultDetail(v, counts.get(v.vaultId) ?? 0)}
        to={v.type === "personal" ? "/codigos/bovedas" : urls.codesVaultSettings(v.vaultId)}
        chevron
        actions={
          deleteRefusal(v, false) === null ? (
            <IconButton
              icon="more"
              label={`Acciones de ${title}`}
              onClick={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                setMenu({ vault: v, at: { x: r.left, y: r.bottom } });
              }}
            />
          ) : undefined
        }
      />
    );
  };
  return (
    <SettingsLayout title="Datos y bóvedas">
      <div className="mv-settings__stack">
        <Card
          title="Bóvedas de Códigos"
          actions={
            <Link className="mv-btn mv-btn--secondary mv-btn--sm" to="/codigos/bovedas">
              Nueva bóveda
            </Link>
          }
        >
          <List label="Bóvedas de Códigos">{top.flatMap((v) => [row(v), ...children(v.vaultId).map((c) => row(c, true))])}</List>
          {menu ? (
            <Menu
              at={menu.at}
              label={`Acciones de ${vaultLabel(menu.vault)}`}
              items={[{ label: menu.vault.parentVaultId || menu.vault.restricted ? "Eliminar carpeta" : "Eliminar bóveda", icon: "trash", danger: true, onSelect: () => setDeleting(menu.vault) }]}
              onClose={() => setMenu(null)}
            />
          ) : null}
          {deleting ? <VaultDeleteDialog space={space} vault={deleting} onClose={() => setDeleting(null)} /> : null}
        </Card>
        <Card title="Bóvedas de Contraseñas">
          <PasswordsModeList view={passwords} />
          {passwords.enabled && passwords.unlocked ? (
            <>
              <PasswordsVaultList />
              <Link to="/contrasenas/bovedas">Bóvedas de Contraseñas</Link>
            </>
          ) : (
            <p className="cd-hint">Aparecen aquí cuando abres Contraseñas.</p>
          )}
        </Card>
        <Card title="Zona de peligro">
          <Link className="cd-danger-link" to="/ajustes/eliminar-cuenta">
            Eliminar mi cuenta y todos mis datos
          </Link>
        </Card>
      </div>
    </SettingsLayout>
  );
}

const KIND_LABEL: Record<string, string> = { family: "Bóveda familiar", team: "Bóveda de equipo", personal: "Bóveda personal" };

export function CodesVaultSettingsPage() {
  const client = useClient();
  const data = useCodesData(client);
  const toast = useToast();
  const { vaultId = "" } = useParams();
  const vault = data.vaults.find((v) => v.vaultId === vaultId);
  if (!vault) {
    return (
      <SettingsLayout title="Bóveda de códigos">
        {data.status === "loading" ? null : <EmptyState icon="search" text="No encontramos esta bóveda de Códigos." />}
      </SettingsLayout>
    );
  }
  const name = vaultLabel(vault);
  const codes = data.entries.filter((e) => e.ref.vaultId === vaultId).length;
  const people = vault.memberCount ?? 1;
  const shared = vault.type === "family" || vault.type === "team";
  const admin = isAdmin(vault);
  const setPrivate = async (on: boolean) => {
    try {
      await client.vaults.setNewFoldersPrivate(vaultId, on);
      toast.show(on ? "Carpetas nuevas privadas: activado" : "Carpetas nuevas privadas: desactivado", { icon: "check" });
      void codesCache(client).reload();
    } catch {
      toast.show("Algo salió mal. Inténtalo de nuevo.", { icon: "alert-circle" });
    }
  };
  return (
    <SettingsLayout title={`Ajustes de la bóveda «${name}»`}>
      <div className="mv-settings__stack">
        <nav className="cd-hint" aria-label="Ruta">
          <Link to="/ajustes/datos">Datos y bóvedas</Link> › {name}
        </nav>
        <p className="cd-hint">
          {KIND_LABEL[vault.type] ?? "Bóveda"} · {count(people, "persona", "personas")} · Códigos · {count(codes, "código", "códigos")}
        </p>
        {shared ? (
          <Card title="Carpetas">
            {admin ? (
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
            <p className="cd-hint">Activado por defecto en bóvedas compartidas. Cambiarlo no afecta a las carpetas que ya existen.</p>
          </Card>
        ) : null}
        {shared ? (
          <Card title="Compartir">
            <CodesVaultPolicy vaultId={vaultId} admin={admin} />
          </Card>
        ) : null}
        <Card title="Más ajustes">
          <List label="Más ajustes">
            {shared ? <ListRow title="Personas y permisos" subtitle={count(people, "persona", "personas")} to="/codigos/bovedas" chevron /> : null}
            <ListRow title="Nombre y color" to="/codigos/bovedas" chevron />
            {admin && vault.type !== "personal" ? <ListRow title="Eliminar bóveda" to="/codigos/bovedas" chevron /> : null}
          </List>
        </Card>
        {!admin ? <NoticeBox tone="neutral">Solo los administradores de la bóveda pueden cambiar estos ajustes.</NoticeBox> : null}
      </div>
    </SettingsLayout>
  );
}
