// The codes vaults page: the vault manager over the codes vaults and the teams the user administers.
import { useMemo } from "react";

import type { Client } from "../../../sdk/client";
import type { VaultSummary } from "../../../sdk/codes/vault_service";
import { PageHead } from "../../kit";
import { PageLayout } from "../../shell/frame";
import { useClient } from "../../shell/providers";
import { VaultManager, type ManagedVault, type VaultSpace } from "../../vaults/vault_manager";
import { codesCache, useCodesData } from "./data";
import { vaultLabel } from "./texts";

export { deleteRefusal } from "../../vaults/vault_manager";

const isAdmin = (v: ManagedVault) => !v.blocked && (v.role === "owner" || v.role === "admin");

function membersPath(v: ManagedVault & { orgId?: string | null }): string | null {
  if (v.type === "team" && v.orgId) return `/console/${encodeURIComponent(v.orgId)}/bovedas`;
  if (v.type === "family") return isAdmin(v) ? "/familia/administrar" : "/familia";
  return null;
}

/** The codes vaults as the vault manager and its delete dialog handle them. */
export function useCodesVaultSpace(client: Client): VaultSpace {
  const data = useCodesData(client);
  const counts = useMemo(() => {
    const m = new Map<string, number>();
    for (const e of data.entries) m.set(e.ref.vaultId, (m.get(e.ref.vaultId) ?? 0) + 1);
    return m;
  }, [data.entries]);
  const space: VaultSpace = {
    vaults: data.vaults,
    count: (id) => counts.get(id) ?? 0,
    noun: ["código", "códigos"],
    moved: ["código movido", "códigos movidos"],
    label: (v) => vaultLabel(v as VaultSummary),
    membersPath,
    signAll: (id) => client.vaults.signAll(id),
    rename: (id, name) => client.vaults.renameVault(id, name),
    remove: (id, confirmation, moveTo) => client.vaults.deleteVault(id, { confirmation, moveItemsTo: moveTo ?? undefined }),
    orgKinds: ["team"],
    createVault: async (org, name, verify) => {
      await client.teams.createVault(org.orgId, name, { requireVerifiedMembers: verify });
    },
    noOrgText: "Las bóvedas de códigos nuevas se crean dentro de un equipo que tienes o administras.",
    reload: () => void codesCache(client).reload(),
  };
  return space;
}

export function CodesVaultsPage() {
  const client = useClient();
  const space = useCodesVaultSpace(client);
  return (
    <PageLayout>
      <section className="cd-list" aria-labelledby="cd-vaults-title">
        <PageHead title={<span id="cd-vaults-title">Bóvedas de códigos</span>} back={{ to: "/ajustes", label: "Ajustes" }} />
        <VaultManager
          client={client}
          space={space}
          lead="Cada bóveda tiene su propia llave. Las compartidas se crean dentro de tu familia o equipo y solo las ven las personas que agregues. Tu bóveda personal es única y no se comparte."
          footer={
            <p className="cd-hint">
              Los nombres de las bóvedas viajan cifrados: el servidor no puede leerlos. Al eliminar una bóveda compartida, los dispositivos de las demás personas la quitan solos.
            </p>
          }
        />
      </section>
    </PageLayout>
  );
}
