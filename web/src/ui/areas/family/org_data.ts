// Loading an organisation for its pages: again when the service says it changed or the vaults moved.
import { useCallback, useEffect, useRef, useState } from "react";

import type { Client } from "../../../sdk/client";
import type { MemberIdentity } from "../../../sdk/codes/vault_context";
import type { OrgMemberView, OrgView } from "../../../sdk/orgs";
import { pinIdentity } from "../../../sdk/trust/pins";
import type { PublicIdentity } from "../../../sdk/crypto";

export interface Loaded<T> {
  data: T | null;
  error: unknown;
  loading: boolean;
  reload: () => Promise<void>;
}

/** Runs `load` now and whenever the organisation or the vaults change; a failed reload keeps the last data. */
export function useOrgLoad<T>(client: Client, load: () => Promise<T>, deps: readonly unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data: T | null; error: unknown; loading: boolean }>({ data: null, error: null, loading: true });
  const live = useRef(true);
  const run = useRef(load);
  run.current = load;
  const reload = useCallback(async () => {
    try {
      const data = await run.current();
      if (live.current) setState({ data, error: null, loading: false });
    } catch (error) {
      if (live.current) setState((s) => ({ data: s.data, error, loading: false }));
    }
  }, []);
  useEffect(() => {
    live.current = true;
    setState((s) => ({ ...s, loading: true }));
    void reload();
    const stops = [
      client.events.on("serverEvent", (msg) => {
        if ((msg as { type?: unknown } | undefined)?.type === "org.changed") void reload();
      }),
      client.events.on("vaultsChanged", () => void reload()),
    ];
    return () => {
      live.current = false;
      for (const stop of stops) stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, reload, ...deps]);
  return { ...state, reload };
}

export interface OrgRef {
  orgId: string;
  kind: "family" | "team";
  name: string;
  orgRole: string;
  memberStatus: string;
}

export async function orgsOf(client: Client, kind?: "family" | "team"): Promise<OrgRef[]> {
  const all = (await client.teams.list()) as OrgRef[];
  return all.filter((o) => !kind || o.kind === kind);
}

/** The member's keys as the organisation lists them, for a grant or a confirmation. */
export const memberIdentity = (m: Partial<MemberIdentity> & { userId: string }): MemberIdentity => ({
  userId: m.userId,
  identityVersion: m.identityVersion ?? 1,
  pkX25519: m.pkX25519 ?? "",
  pkEd25519: m.pkEd25519 ?? "",
});

export const memberPub = (m: Partial<MemberIdentity> & { userId: string }): PublicIdentity | null =>
  m.pkX25519 && m.pkEd25519 ? pinIdentity(memberIdentity(m)) : null;

export const isOrgAdmin = (org: Pick<OrgView, "members">, userId: string | null | undefined) =>
  org.members.some((m) => m.userId === userId && m.status === "active" && (m.orgRole === "owner" || m.orgRole === "admin"));

export const selfMember = (org: Pick<OrgView, "members">, userId: string | null | undefined): OrgMemberView | null => org.members.find((m) => m.userId === userId) ?? null;

export const ORG_ROLE_LABEL: Readonly<Record<string, string>> = { owner: "Propietario", admin: "Administrador", member: "Miembro", viewer: "Solo lectura" };
