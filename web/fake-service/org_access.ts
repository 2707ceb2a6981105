import { accountKeyMembers } from "./account_model";
import type { ServiceCore } from "./core";
import { HttpError } from "./http";
import { keyFingerprint, type Invitation, type OrgMember, type StoredOrg } from "./org_world";
import type { UserRecord } from "./state";
import { broadcast, notifyUser } from "./vault_world";

// Who may reach an organisation, and how its members and invitations are shown; shared by the org routes.

/** The member's current keys must be the ones the client says it checked. */
export function checkFingerprint(user: UserRecord, given: unknown): string {
  const keys = accountKeyMembers(user);
  if (typeof given !== "string" || !/^[A-Za-z0-9_-]{40}$/.test(given)) throw new HttpError(400, "VALIDATION_ERROR", "verifiedFingerprint must be 30 bytes in base64url");
  if (typeof keys.pkX25519 !== "string" || typeof keys.pkEd25519 !== "string") throw new HttpError(409, "NO_IDENTITY", "This account has no keys yet");
  if (keyFingerprint(user.userId, keys.pkX25519, keys.pkEd25519) !== given) {
    throw new HttpError(409, "FINGERPRINT_MISMATCH", "The keys you verified are not this member's current keys");
  }
  return given;
}

export function memberOrg(core: ServiceCore, orgId: string, userId: string, roles?: readonly string[]): { org: StoredOrg; member: OrgMember } {
  const org = core.orgs.orgs.get(orgId);
  const member = org?.members.get(userId);
  // An organisation the caller is not in does not exist for them.
  if (!org || !member) throw new HttpError(404, "ORG_NOT_FOUND", "No such organization");
  if (roles && (member.status !== "active" || !roles.includes(member.orgRole))) throw new HttpError(403, "ROLE", "Your role in this organization does not allow this");
  return { org, member };
}

/** Tells every member (and those named besides) that the organisation changed. */
export function orgChanged(core: ServiceCore, org: StoredOrg, alsoTo: readonly string[] = []): void {
  for (const userId of new Set([...org.members.keys(), ...alsoTo])) notifyUser(core.vaults, userId, { type: "org.changed", orgId: org.orgId });
}

/** A member as the organisation lists it, with the keys the account published. */
export function orgMemberView(core: ServiceCore, m: OrgMember) {
  const u = core.state.users.get(m.userId);
  const keys = u ? accountKeyMembers(u) : { identityVersion: 1, pkX25519: null, pkEd25519: null };
  return {
    userId: m.userId,
    email: u?.email ?? null,
    orgRole: m.orgRole,
    status: m.status,
    pkX25519: keys.pkX25519,
    pkEd25519: keys.pkEd25519,
    identityVersion: keys.identityVersion,
    identityChangedAt: m.identityChangedAt ? new Date(m.identityChangedAt).toISOString() : null,
    pendingGrants: m.pendingGrants,
  };
}

export function invitationView(core: ServiceCore, inv: Invitation) {
  const org = core.orgs.orgs.get(inv.orgId);
  const inviter = core.state.users.get(inv.invitedBy);
  const keys = inviter ? accountKeyMembers(inviter) : null;
  return {
    inviteId: inv.inviteId,
    orgId: inv.orgId,
    orgName: org?.name ?? null,
    kind: org?.kind ?? null,
    email: inv.email,
    orgRole: inv.orgRole,
    vaultGrants: inv.vaultGrants,
    expiresAt: new Date(inv.expiresAt).toISOString(),
    inviter: {
      userId: inv.invitedBy,
      email: inviter?.email ?? null,
      identityVersion: keys?.identityVersion ?? 1,
      pkX25519: inv.inviterLie?.pkX25519 ?? keys?.pkX25519 ?? null,
      pkEd25519: inv.inviterLie?.pkEd25519 ?? keys?.pkEd25519 ?? null,
    },
  };
}

/** Takes a user out of every vault of the organisation; each such vault must change its key. */
export function dropFromOrgVaults(core: ServiceCore, org: StoredOrg, userId: string): string[] {
  const affected: string[] = [];
  for (const vaultId of org.vaultIds) {
    const v = core.vaults.vaults.get(vaultId);
    if (!v || !v.members.has(userId)) continue;
    // A lying service reports the removal and keeps the member, key and all.
    if (!v.keepRemoved) v.members.delete(userId);
    v.rotationRequired = true;
    affected.push(vaultId);
    broadcast(core.vaults, v, { type: "vault.rotationRequired", vaultId }, [userId]);
  }
  return affected;
}

/** A member's identity keys were replaced: every organisation they belong to marks it until the vaults are re-boxed. */
export function markIdentityChanged(core: ServiceCore, userId: string): void {
  for (const org of core.orgs.orgs.values()) {
    const m = org.members.get(userId);
    if (!m) continue;
    m.identityChangedAt = core.now();
    orgChanged(core, org);
  }
}

/**
 * Clears the mark once every codes vault of the organisation that holds the member names its current
 * identity in the signed manifest; a manifest that cannot be read keeps the mark. True when it cleared.
 */
export function settleIdentityChange(core: ServiceCore, org: StoredOrg, userId: string): boolean {
  const m = org.members.get(userId);
  const u = core.state.users.get(userId);
  if (!m?.identityChangedAt || !u) return false;
  const current = accountKeyMembers(u).identityVersion;
  for (const vaultId of org.vaultIds) {
    const v = core.vaults.vaults.get(vaultId);
    if (!v || v.vaultKind !== "codes" || !v.members.has(userId)) continue;
    if (listedVersion(v.manifest, userId) !== current) return false;
  }
  m.identityChangedAt = null;
  return true;
}

function listedVersion(manifest: string | null, userId: string): unknown {
  try {
    const members = (JSON.parse(Buffer.from(manifest ?? "", "base64url").toString("utf8")) as { members?: unknown }).members;
    return Array.isArray(members) ? (members.find((x) => (x as { userId?: unknown })?.userId === userId) as { identityVersion?: unknown } | undefined)?.identityVersion : undefined;
  } catch {
    return undefined;
  }
}
