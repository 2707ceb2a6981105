// The passwords vaults page: the vault manager over the passwords vaults, then each vault's folders.
import { useMemo } from "react";

import type { PasswordsSpace } from "../../../sdk/passwords/space";
import { PageHead } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { VaultManager, type ManagedVault, type VaultSpace } from "../../vaults/vault_manager";
import { useListData } from "./list_data";
import { useFolderController } from "./list_folders";
import { vaultLabel } from "./list_model";
import { useSpace } from "./space_hooks";

export const FOLDERS_LEAD =
  "Organiza las contraseñas de cada bóveda. Al eliminar una carpeta, su contenido pasa a la carpeta de arriba: nunca se borra una contraseña. En una familia o un equipo, «Restringir acceso…» deja una carpeta solo para las personas que elijas.";

/** The people page of a shared vault's organisation. */
export function peoplePath(v: { type: string; orgId: string | null }): string | null {
  if (!v.orgId || (v.type !== "family" && v.type !== "team")) return null;
  return `/contrasenas/compartidas/${v.type === "family" ? "familia" : "equipo"}/${encodeURIComponent(v.orgId)}`;
}

/** The passwords vaults as the shared vault manager and its dialogs see them. */
export function usePasswordsVaultSpace(space: PasswordsSpace, data: ReturnType<typeof useListData>): VaultSpace {
  const counts = useMemo(() => {
    const m = new Map<string, number>();
    for (const r of data.rows) m.set(r.entry.vaultId, (m.get(r.entry.vaultId) ?? 0) + 1);
    return m;
  }, [data.rows]);
  const byId = new Map(data.vaults.map((v) => [v.vaultId, v] as const));
  return {
    vaults: data.vaults,
    count: (id) => counts.get(id) ?? 0,
    noun: ["contraseña", "contraseñas"],
    moved: ["contraseña movida", "contraseñas movidas"],
    label: (v: ManagedVault) => vaultLabel(byId.get(v.vaultId) ?? v),
    membersPath: (v) => {
      const full = byId.get(v.vaultId);
      return full ? peoplePath(full) : null;
    },
    signAll: (id) => space.signAllLogins(id),
    rename: (id, name) => space.renameVault(id, name),
    remove: (id, confirmation, moveTo) => space.deleteVault(id, { confirmation, ...(moveTo ? { moveItemsTo: moveTo } : {}) }),
    orgKinds: ["team", "family"],
    createVault: async (org, name, verify) => {
      await space.createSharedVault({ type: org.kind, orgId: org.orgId, nameBlobItem: name, requireVerifiedMembers: verify });
    },
    noOrgText: "Las bóvedas de contraseñas nuevas se crean dentro de una familia o un equipo que tienes o administras.",
    // The space tells the page of its changes itself.
    reload: () => undefined,
  };
}

export function PasswordsVaultsPage() {
  const client = useClient();
  const space = useSpace();
  const data = useListData(space);
  const folders = useFolderController({ space, data, filter: { kind: "all" } });
  const manager = usePasswordsVaultSpace(space, data);

  return (
    <PageLayout>
      <section className="pw-list" aria-labelledby="pw-vaults-title">
        <PageHead title={<span id="pw-vaults-title">Bóvedas</span>} back={{ to: "/contrasenas", label: "Contraseñas" }} />
        <VaultManager
          client={client}
          space={manager}
          lead="Cada bóveda tiene su propia llave. Las compartidas se crean dentro de tu familia o equipo y solo las ven las personas que agregues. Tu bóveda personal es única y no se comparte."
          footer={
            <section className="pw-side" aria-labelledby="pw-vault-folders">
              <h2 id="pw-vault-folders" className="vm-subtitle">
                Carpetas
              </h2>
              <p className="pw-hint">{FOLDERS_LEAD}</p>
              {folders.tree}
            </section>
          }
        />
      </section>
      {folders.dialogs}
    </PageLayout>
  );
}
