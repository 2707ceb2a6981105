// Admins of a shared vault who still lack the keys of its private folders: once a session the folders
// are reconciled (verified members get their keys), and the rest are offered here, grouped by person.
import { useCallback, useEffect, useState } from "react";
import { Link, useLocation } from "react-router";

import type { Client } from "../../../sdk/client";
import type { PendingAdminGrant } from "../../../sdk/orgs/folder_reconcile";
import type { FolderChangeSummary, OrgMemberView } from "../../../sdk/orgs";
import { Banner, Button, NoticeBox } from "../../kit";
import { useClient } from "../../shell/providers";
import { MemberVerificationDialog } from "../../trust/member_verification";
import { errorCode } from "../codes/texts";
import { memberPub, orgsOf } from "./org_data";
import { firstName, personName } from "./people";

interface FolderSpace {
  reconcileFolderAdmins(options: { grantVerified?: boolean }): Promise<FolderChangeSummary>;
  pendingAdminGrants(): Promise<PendingAdminGrant[]>;
  grantAdminAccess(folderVaultId: string, userId: string): Promise<unknown>;
  isUnlocked?(): boolean;
}

interface Group {
  userId: string;
  space: "codes" | "passwords";
  name: string;
  vault: string | null;
  orgId: string | null;
  folders: PendingAdminGrant[];
  member: OrgMemberView | null;
}

const MAX_GROUPS = 3;
export const folderCount = (n: number) => (n === 1 ? "1 carpeta privada" : `${n} carpetas privadas`);

const PASSWORDS_ERRORS: Readonly<Record<string, string>> = {
  IDENTITY_NOT_VERIFIED: "Esta bóveda pide comparar el número de seguridad · Contraseñas antes de compartir.",
  KEY_CHANGED: "La identidad de Contraseñas de esta persona cambió. Compara el número de seguridad otra vez.",
  SPACE_REQUIRED: "Esta persona todavía no activa Contraseñas. Pídele que la active y vuelve a compartir.",
};

const reconciled = new WeakMap<Client, Promise<{ granted: number; orgId: string | null; kind: string | null }>>();

function spaces(client: Client): FolderSpace[] {
  const passwords = client.wiring.slots.peek<FolderSpace>("passwords");
  return [client.vaults as unknown as FolderSpace, ...(passwords && passwords.isUnlocked?.() ? [passwords] : [])];
}

async function loadGroups(client: Client): Promise<Group[]> {
  const grants: PendingAdminGrant[] = [];
  for (const s of spaces(client)) grants.push(...(await s.pendingAdminGrants().catch(() => [])));
  if (!grants.length) return [];
  const vaults = await client.vaults.list();
  const orgs = await Promise.all((await orgsOf(client)).map((o) => client.teams.get(o.orgId).catch(() => null)));
  const groups = new Map<string, Group>();
  for (const g of grants) {
    const key = `${g.space}|${g.userId}`;
    const parent = vaults.find((v) => v.vaultId === g.parentVaultId);
    const org = orgs.find((o) => o && o.orgId === parent?.orgId) ?? orgs.find((o) => o?.members.some((m) => m.userId === g.userId)) ?? null;
    const member = org?.members.find((m) => m.userId === g.userId) ?? null;
    const group = groups.get(key) ?? { userId: g.userId, space: g.space, name: personName(member?.email), vault: parent?.name ?? null, orgId: org?.orgId ?? null, folders: [], member };
    group.folders.push(g);
    groups.set(key, group);
  }
  return [...groups.values()];
}

/** Shown in the frame while unlocked. */
export function PendingFolderAccess() {
  const client = useClient();
  const [groups, setGroups] = useState<Group[]>([]);
  const [summary, setSummary] = useState<{ granted: number; orgId: string | null; kind: string | null } | null>(null);
  const [verifying, setVerifying] = useState<Group | null>(null);
  const [results, setResults] = useState<Record<string, string>>({});

  const reload = useCallback(async () => setGroups(await loadGroups(client).catch(() => [])), [client]);
  const { pathname } = useLocation();
  // Another page is another look: the list is read again (it is local, the names only when needed).
  useEffect(() => {
    void reconciled.get(client)?.then(() => reload());
  }, [client, pathname, reload]);
  useEffect(() => {
    let live = true;
    let once = reconciled.get(client);
    if (!once) {
      once = (async () => {
        let granted = 0;
        for (const s of spaces(client)) granted += (await s.reconcileFolderAdmins({ grantVerified: true }).catch(() => null))?.granted ?? 0;
        const [first] = await orgsOf(client).catch(() => []);
        return { granted, orgId: first?.orgId ?? null, kind: first?.kind ?? null };
      })();
      reconciled.set(client, once);
      void once.then((s) => live && s.granted > 0 && setSummary(s));
    }
    void once.then(() => {
      if (live) void reload();
    });
    // A vault that changed may have a new admin waiting for its folders.
    const stop = client.events.on("vaultsChanged", () => void once!.then(() => live && void reload()));
    return () => {
      live = false;
      stop();
    };
  }, [client, reload]);

  const grant = async (g: Group) => {
    const key = `${g.space}|${g.userId}`;
    const space = spaces(client).find((_, i) => (g.space === "codes" ? i === 0 : i > 0));
    try {
      for (const f of g.folders) await space!.grantAdminAccess(f.folderVaultId, g.userId);
      setResults((r) => ({ ...r, [key]: g.name + " ya puede ver " + folderCount(g.folders.length) + "." }));
      await reload();
    } catch (e) {
      const code = errorCode(e) ?? "";
      setResults((r) => ({ ...r, [key]: PASSWORDS_ERRORS[code] ?? "No pudimos actualizar una carpeta privada: inténtalo de nuevo más tarde" }));
    }
  };
  const shown = groups.slice(0, MAX_GROUPS);
  const more = groups.length - shown.length;
  const done = Object.entries(results).filter(([k]) => !groups.some((g) => `${g.space}|${g.userId}` === k));
  if (!summary && !groups.length && !done.length) return null;
  return (
    <>
      {summary ? (
        <Banner
          tone="success"
          title={"Se actualizó el acceso a " + folderCount(summary.granted)}
          actions={
            summary.orgId ? (
              <Link className="mv-link" to={summary.kind === "family" ? "/familia" : `/console/${encodeURIComponent(summary.orgId)}/bitacora`}>
                {summary.kind === "family" ? "Ver familia" : "Ver bitácora"}
              </Link>
            ) : undefined
          }
          onDismiss={() => setSummary(null)}
          dismissLabel="Cerrar"
        />
      ) : null}
      {done.map(([k, text]) => (
        <NoticeBox key={k} tone="success">
          {text}
        </NoticeBox>
      ))}
      {shown.map((g) => {
        const key = `${g.space}|${g.userId}`;
        return (
          <Banner
            key={key}
            tone="warning"
            title={"Dar acceso a " + g.name + " a " + folderCount(g.folders.length)}
            text={
              (results[key] ? results[key] + " " : "") +
              g.name +
              " administra " +
              (g.vault ? "«" + g.vault + "»" : "la bóveda") +
              " en " +
              (g.space === "codes" ? "Códigos" : "Contraseñas") +
              " y aún no tiene la llave de sus carpetas privadas. Antes de dársela, comparen el número de seguridad."
            }
            actions={
              <Button size="sm" onClick={() => (g.space === "codes" ? setVerifying(g) : void grant(g))}>
                Dar acceso
              </Button>
            }
          />
        );
      })}
      {more > 0 ? <p className="mv-muted">{"Y " + (more === 1 ? "1 persona más" : more + " personas más") + " con carpetas privadas pendientes."}</p> : null}
      {verifying ? (
        <MemberVerificationDialog
          open
          firstName={firstName(verifying.name)}
          identity={verifying.member ? memberPub(verifying.member) : null}
          trust={client.trust}
          onVerified={() => grant(verifying)}
          onClose={() => setVerifying(null)}
        />
      ) : null}
    </>
  );
}
