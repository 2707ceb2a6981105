import { accountKeyMembers } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, json, noContent } from "../http";
import { memberOrg } from "../org_access";
import { shownSpaceIdentity, spacesOf } from "../space_world";
import { memberVault, vaultUser } from "../vault_access";

// Sharing of passwords vaults: members' space identities, and the shares that wait for a member's space.
// A share waits when the organisation named the vault for someone (an invitation's vault grants) who has
// not been given its key yet.

const ADMIN = ["owner", "admin"] as const;

export function registerPasswordShareRoutes(service: ServiceCore): void {
  const r = service.router;
  const vaults = service.vaults.vaults;
  const hasSpace = (userId: string) => spacesOf(service).has(userId);

  /** The members of the vault's organisation still waiting for it, with the role they were named for. */
  const waiting = (vaultId: string, orgId: string | null) => {
    const org = orgId ? service.orgs.orgs.get(orgId) : undefined;
    const out: { userId: string; role: string }[] = [];
    for (const m of org?.members.values() ?? []) {
      const g = m.pendingGrants.find((x) => x.vaultId === vaultId);
      if (g && !vaults.get(vaultId)?.members.has(m.userId)) out.push({ userId: m.userId, role: g.role });
    }
    return out;
  };

  r.add("GET", "/v1/orgs/{orgId}/members/{userId}/space-identity", (ctx) => {
    const user = vaultUser(service, ctx);
    const { org } = memberOrg(service, ctx.params.orgId!, user.userId);
    const target = org.members.get(ctx.params.userId!);
    const u = target ? service.state.users.get(target.userId) : undefined;
    if (!u) throw new HttpError(404, "NOT_FOUND", "Not a member of this organization");
    const keys = accountKeyMembers(u);
    const space = shownSpaceIdentity(service, u.userId);
    return json({
      space: space ? { spaceId: space.spaceId, identityChain: space.identityChain } : null,
      codes: { pkX25519: keys.pkX25519, pkEd25519: keys.pkEd25519, identityVersion: keys.identityVersion },
    });
  });

  r.add("GET", "/v1/vaults/{vaultId}/pending-members", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    return json({ pending: waiting(v.vaultId, v.orgId).map((p) => ({ ...p, hasSpace: hasSpace(p.userId) })) });
  });

  r.add("DELETE", "/v1/vaults/{vaultId}/pending-members/{userId}", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const m = v.orgId ? service.orgs.orgs.get(v.orgId)?.members.get(ctx.params.userId!) : undefined;
    if (!m || !m.pendingGrants.some((g) => g.vaultId === v.vaultId)) throw new HttpError(404, "NOT_FOUND", "No share waits for this member");
    m.pendingGrants = m.pendingGrants.filter((g) => g.vaultId !== v.vaultId);
    return noContent();
  });

  r.add("GET", "/v1/password-shares/pending", (ctx) => {
    const user = vaultUser(service, ctx);
    const shares: { vaultId: string; orgId: string; orgKind: string; role: string }[] = [];
    for (const org of service.orgs.orgs.values()) {
      for (const g of org.members.get(user.userId)?.pendingGrants ?? []) {
        const v = vaults.get(g.vaultId);
        if (v?.vaultKind === "passwords" && !v.members.has(user.userId)) shares.push({ vaultId: v.vaultId, orgId: org.orgId, orgKind: org.kind, role: g.role });
      }
    }
    return json({ shares });
  });
}

/** What the members listing of a passwords vault adds: the space identity, or a member still waiting for it. */
export function spaceMemberFields(service: ServiceCore, userId: string): { pending: boolean; spaceId: string | null; identityChain: unknown[]; identityVersion?: number } {
  const space = shownSpaceIdentity(service, userId);
  if (!space) return { pending: true, spaceId: null, identityChain: [] };
  return { pending: false, spaceId: space.spaceId, identityChain: space.identityChain, identityVersion: space.identityVersion };
}
