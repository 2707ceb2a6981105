// The organisation notices on the code and password lists: invitations to a family or a team, the
// user's own confirmation still to come, and members waiting for the user to confirm them.
import { useEffect } from "react";

import type { Client } from "../../sdk/client";
import type { InvitationView, OrgMemberView } from "../../sdk/orgs";
import { shortName } from "../areas/recovery/texts";
import { useUnlockedFacts, type Nudge } from "./unlocked_facts";
import { useClient, useSession } from "./providers";

interface OrgSummary {
  orgId: string;
  kind: "family" | "team";
  name?: string | null;
  orgRole?: string;
  memberStatus?: string;
}

export interface OrgFacts {
  invitations: readonly Pick<InvitationView, "inviteId" | "orgName" | "kind">[];
  orgs: readonly OrgSummary[];
  /** Per organisation the user confirms members of, those who wait for it. */
  awaiting: readonly { org: OrgSummary; members: readonly Pick<OrgMemberView, "userId" | "email">[] }[];
}

/** «Name», or what the organisation is when it has no name. */
export function orgLabel(org: { name?: string | null; orgName?: string | null; kind?: string | null }): string {
  const name = (org.name ?? org.orgName ?? "").trim();
  return name ? `«${name}»` : org.kind === "team" ? "tu equipo" : "tu familia";
}

const enc = encodeURIComponent;
const confirmsOthers = (o: OrgSummary) => o.memberStatus === "active" && (o.orgRole === "owner" || o.orgRole === "admin");
const membersPage = (o: OrgSummary) => (o.kind === "family" ? "/familia/administrar" : `/console/${enc(o.orgId)}/miembros`);

/** Where «Mostrar mi número» leads: the invitation page of a member still waiting. */
export const AWAITING_PATH = "/invitations/pendiente";

export function orgNotices(facts: OrgFacts): Nudge[] {
  const out: Nudge[] = [];
  const inv = facts.invitations;
  if (inv.length) {
    out.push({
      id: `org-invite:${inv.map((i) => i.inviteId).sort().join(",")}`,
      tone: "info",
      icon: "users",
      title: inv.length === 1 ? `Te invitaron a ${orgLabel(inv[0]!)}` : `Tienes ${inv.length} invitaciones`,
      // Several are opened one after the other: each answered one leaves the notice.
      action: { label: inv.length === 1 ? "Ver invitación" : "Ver", to: `/invitations/${enc(inv[0]!.inviteId)}` },
    });
  }
  for (const o of facts.orgs.filter((x) => x.memberStatus === "pending_confirmation")) {
    out.push({
      id: `org-pending:${o.orgId}`,
      tone: "info",
      icon: "shield-check",
      title: `Falta que te confirmen en ${orgLabel(o)}`,
      action: { label: "Mostrar mi número", to: AWAITING_PATH },
    });
  }
  const waiting = facts.awaiting.filter((a) => a.members.length > 0);
  const people = waiting.flatMap((a) => a.members.map((m) => ({ org: a.org, m })));
  if (people.length) {
    const first = people[0]!;
    out.push({
      id: `org-confirm:${people.map((p) => `${p.org.orgId}/${p.m.userId}`).sort().join(",")}`,
      tone: "warning",
      icon: "user",
      title: people.length === 1 ? `${shortName(first.m.email)} espera que confirmes su acceso a ${orgLabel(first.org)}` : `${people.length} personas esperan que confirmes su acceso`,
      action: { label: people.length === 1 ? "Confirmar" : "Revisar", to: membersPage(first.org) },
    });
  }
  return out;
}

async function loadOrgFacts(client: Client, userId: string | null): Promise<OrgFacts> {
  const [invitations, orgs] = await Promise.all([client.family.invitations().catch(() => []), (client.teams.list() as Promise<OrgSummary[]>).catch(() => [])]);
  const awaiting = await Promise.all(
    orgs.filter(confirmsOthers).map(async (org) => {
      try {
        const view = await (org.kind === "family" ? client.family.get(org.orgId) : client.teams.get(org.orgId));
        return { org: { ...org, name: view.name ?? org.name }, members: view.members.filter((m) => m.userId !== userId && m.status === "pending_confirmation") };
      } catch {
        return { org, members: [] };
      }
    }),
  );
  return { invitations, orgs, awaiting };
}

/** The notices while unlocked and `shown`, read again on focus, when the window shows again and when an organisation changed. */
export function useOrgNotices(shown: boolean): Nudge[] {
  const client = useClient();
  const { userId } = useSession();
  const { facts, reload } = useUnlockedFacts(() => loadOrgFacts(client, userId ?? null), shown, [client, userId]);
  useEffect(() => {
    const visible = () => document.visibilityState === "visible" && reload();
    window.addEventListener("focus", reload);
    document.addEventListener("visibilitychange", visible);
    const stop = client.events.on<{ type?: unknown }>("serverEvent", (e) => e?.type === "org.changed" && reload());
    return () => {
      window.removeEventListener("focus", reload);
      document.removeEventListener("visibilitychange", visible);
      stop();
    };
  }, [client, reload]);
  return facts ? orgNotices(facts) : [];
}
