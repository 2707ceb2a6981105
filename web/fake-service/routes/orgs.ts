import { twoFactorOn, type AccountUser } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, email as emailOf, int, json, noContent, obj, str, type RequestContext } from "../http";
import { checkFingerprint, dropFromOrgVaults, invitationView, memberOrg, orgChanged, orgMemberView, settleIdentityChange } from "../org_access";
import { ADMIN_ORG_ROLES, INVITATION_TTL_MS, manifestTextHash, type OrgKind, type StoredOrg, type VaultGrant } from "../org_world";
import { randomIdText } from "../tokens";
import { travelWorld } from "./travel";
import { vaultUser } from "../vault_access";
import { VAULT_ROLES, broadcast, newVault, type VaultRole } from "../vault_world";

// Families and teams: the organisation, its members and invitations, its policies, revocations and rotations.

const INVITATIONS_PER_DAY = 20;
const ORG_ROLES = ["owner", "admin", "member"];

function orgSummary(org: StoredOrg, userId: string) {
  const me = org.members.get(userId)!;
  return { orgId: org.orgId, kind: org.kind, name: org.name, status: "active", orgRole: me.orgRole, memberStatus: me.status };
}

function grantsOf(raw: unknown): VaultGrant[] {
  if (raw === undefined) return [];
  if (!Array.isArray(raw) || raw.length > 50) throw new HttpError(400, "VALIDATION_ERROR", "vaultGrants must be a list");
  return raw.map((g) => {
    const o = obj(g);
    const role = str(o, "role", 16);
    if (!VAULT_ROLES.includes(role as VaultRole) || role === "owner") throw new HttpError(400, "VALIDATION_ERROR", "vaultGrants role is not a grantable role");
    return { vaultId: str(o, "vaultId", 64), role };
  });
}

const owners = (org: StoredOrg) => [...org.members.values()].filter((m) => m.orgRole === "owner" && m.status === "active");

export function registerOrgRoutes(service: ServiceCore): void {
  const r = service.router;
  const orgs = service.orgs.orgs;
  const vaults = service.vaults.vaults;
  const caller = (ctx: RequestContext) => vaultUser(service, ctx);
  const inOrg = (ctx: RequestContext, roles?: readonly string[]) => {
    const user = caller(ctx);
    return { user, ...memberOrg(service, ctx.params.orgId!, user.userId, roles) };
  };

  function orgView(org: StoredOrg, userId: string) {
    const me = org.members.get(userId)!;
    const admin = me.status === "active" && ADMIN_ORG_ROLES.includes(me.orgRole);
    const view: Record<string, unknown> = {
      ...orgSummary(org, userId),
      members: [...org.members.values()].map((m) => orgMemberView(service, m)),
      vaults: org.vaultIds
        .map((id) => vaults.get(id))
        .filter((v) => !!v)
        .map((v) => ({ vaultId: v!.vaultId, vaultKind: v!.vaultKind, type: v!.type, lastRotatedAt: v!.lastRotatedAt ? new Date(v!.lastRotatedAt).toISOString() : null, createdAt: new Date(v!.createdAt).toISOString() })),
      settings: { ...org.settings },
      policy: { ...org.policy },
      transfer: org.transfer ? { fromUserId: org.transfer.fromUserId, newOwnerUserId: org.transfer.newOwnerUserId, vaultId: org.transfer.vaultId } : null,
    };
    if (admin) view.invitations = [...org.invitations.values()].map((i) => invitationView(service, i));
    return view;
  }

  /** A member leaves the organisation and every vault of it. */
  function dropMember(org: StoredOrg, userId: string): string[] {
    const m = org.members.get(userId);
    if (m?.orgRole === "owner" && owners(org).length <= 1) throw new HttpError(409, "LAST_OWNER", "The organization needs at least one owner");
    const affected = dropFromOrgVaults(service, org, userId);
    org.members.delete(userId);
    orgChanged(service, org, [userId]);
    return affected;
  }

  r.add("GET", "/v1/orgs", (ctx) => {
    const u = caller(ctx);
    const officers = travelWorld(service).officers;
    return json({
      orgs: [...orgs.values()].filter((o) => o.members.has(u.userId)).map((o) => ({ ...orgSummary(o, u.userId), travelOfficer: officers.get(o.orgId)?.has(u.userId) === true })),
    });
  });

  r.add("POST", "/v1/orgs", (ctx) => {
    const u = caller(ctx);
    const body = obj(ctx.body);
    const kind = body.kind;
    if (kind !== "family" && kind !== "team") throw new HttpError(400, "VALIDATION_ERROR", "kind must be family or team");
    const orgId = randomIdText();
    const name = typeof body.name === "string" && body.name.trim() ? body.name.trim().slice(0, 80) : kind === "family" ? "Familia" : "";
    if (!name) throw new HttpError(400, "VALIDATION_ERROR", "name is required");
    const org: StoredOrg = {
      orgId,
      kind: kind as OrgKind,
      name,
      createdAt: service.now(),
      members: new Map([[u.userId, { userId: u.userId, orgRole: "owner", status: "active", pendingGrants: [], verifiedFingerprint: null, joinedAt: service.now(), identityChangedAt: null }]]),
      invitations: new Map(),
      vaultIds: [],
      settings: { auditRetentionDays: 365 },
      policy: { requireAdminTwoFactor: false, blockSigninWithDevice: false },
      transfer: null,
      revocations: [],
    };
    if (kind === "family") {
      if ([...orgs.values()].some((o) => o.kind === "family" && o.members.has(u.userId))) throw new HttpError(409, "ALREADY_IN_FAMILY", "You already belong to a family");
      const fv = obj(body.familyVault);
      const vaultId = str(fv, "vaultId", 64);
      if (vaults.has(vaultId)) throw new HttpError(409, "VAULT_EXISTS", "The vault exists");
      vaults.set(
        vaultId,
        newVault({
          vaultId,
          ownerId: u.userId,
          type: "family",
          keyEpoch: 1,
          wrappedVaultKey: b64url(fv, "wrappedVaultKey"),
          manifest: b64url(fv, "manifest"),
          manifestSig: b64url(fv, "manifestSig"),
          nameBlob: typeof fv.nameBlob === "string" ? fv.nameBlob : null,
          orgId,
          createdAt: service.now(),
        }),
      );
      org.vaultIds.push(vaultId);
    }
    orgs.set(orgId, org);
    return json(orgView(org, u.userId), 201);
  });

  r.add("GET", "/v1/orgs/{orgId}", (ctx) => {
    const { user, org } = inOrg(ctx);
    return json(orgView(org, user.userId));
  });

  r.add("PATCH", "/v1/orgs/{orgId}", (ctx) => {
    const { user, org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const name = str(obj(ctx.body), "name", 200).trim();
    if (!name || name.length > 80) throw new HttpError(400, "VALIDATION_ERROR", "name must have 1 to 80 characters");
    org.name = name;
    orgChanged(service, org);
    return json(orgView(org, user.userId));
  });

  r.add("DELETE", "/v1/orgs/{orgId}", (ctx) => {
    const { org } = inOrg(ctx, ["owner"]);
    for (const id of org.vaultIds) {
      const v = vaults.get(id);
      if (!v) continue;
      vaults.delete(id);
      broadcast(service.vaults, v, { type: "vault.deleted", vaultId: id });
    }
    orgs.delete(org.orgId);
    orgChanged(service, org);
    return noContent();
  });

  r.add("POST", "/v1/orgs/{orgId}/leave", (ctx) => {
    const { user, org } = inOrg(ctx);
    dropMember(org, user.userId);
    return noContent();
  });

  // ---- the organiser of a family passes the role on; the new one accepts ----

  r.add("POST", "/v1/orgs/{orgId}/transfer", (ctx) => {
    const { user, org } = inOrg(ctx, ["owner"]);
    const body = obj(ctx.body);
    const newOwnerUserId = str(body, "newOwnerUserId", 128);
    const target = org.members.get(newOwnerUserId);
    if (!target || target.status !== "active" || newOwnerUserId === user.userId) throw new HttpError(400, "VALIDATION_ERROR", "The new owner must be another active member");
    const vault = org.vaultIds.map((id) => vaults.get(id)).find((v) => v?.type === "family");
    if (!vault || !vault.members.has(newOwnerUserId)) throw new HttpError(409, "NOT_IN_FAMILY_VAULT", "The new owner is not in the family vault");
    org.transfer = {
      fromUserId: user.userId,
      newOwnerUserId,
      vaultId: vault.vaultId,
      manifest: b64url(body, "manifest"),
      manifestSig: b64url(body, "manifestSig"),
      baseManifestHash: manifestTextHash(vault.manifest),
    };
    orgChanged(service, org);
    return json({ newOwnerUserId }, 202);
  });

  r.add("POST", "/v1/orgs/{orgId}/transfer/accept", (ctx) => {
    const { user, org } = inOrg(ctx);
    const t = org.transfer;
    if (!t || t.newOwnerUserId !== user.userId) throw new HttpError(404, "NO_TRANSFER", "No transfer waits for you");
    const vault = vaults.get(t.vaultId);
    // The manifest was signed over the vault as it was; a vault that changed since needs a new request.
    if (!vault || manifestTextHash(vault.manifest) !== t.baseManifestHash) {
      org.transfer = null;
      throw new HttpError(409, "TRANSFER_STALE", "The family vault changed since the transfer was asked for");
    }
    for (const m of vault.members.values()) if (m.role === "owner") m.role = "manager";
    vault.members.get(user.userId)!.role = "owner";
    vault.ownerId = user.userId;
    vault.manifest = t.manifest;
    vault.manifestSig = t.manifestSig;
    for (const m of org.members.values()) if (m.orgRole === "owner") m.orgRole = "member";
    org.members.get(user.userId)!.orgRole = "owner";
    org.transfer = null;
    broadcast(service.vaults, vault, { type: "vault.membershipChanged", vaultId: vault.vaultId });
    orgChanged(service, org);
    return json(orgView(org, user.userId));
  });

  // ---- invitations ----

  r.add("POST", "/v1/orgs/{orgId}/invitations", (ctx) => {
    const { user, org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const body = obj(ctx.body);
    const to = emailOf(body);
    const orgRole = org.kind === "team" && body.orgRole === "admin" ? "admin" : "member";
    const vaultGrants = org.kind === "team" ? grantsOf(body.vaultGrants) : [];
    for (const g of vaultGrants) if (!org.vaultIds.includes(g.vaultId)) throw new HttpError(400, "VALIDATION_ERROR", "vaultGrants names a vault of another organization");
    const existing = service.state.userByEmail(to);
    if (existing && org.members.has(existing.userId)) throw new HttpError(409, "ALREADY_MEMBER", "This person is already a member");
    const today = [...org.invitations.values()].filter((i) => i.invitedBy === user.userId && service.now() - i.createdAt < 24 * 3600 * 1000);
    if (today.length >= INVITATIONS_PER_DAY) throw new HttpError(429, "TOO_MANY_INVITATIONS", "Too many invitations today");
    for (const [id, i] of org.invitations) if (i.email === to) org.invitations.delete(id);
    const inv = { inviteId: randomIdText(), orgId: org.orgId, email: to, orgRole, vaultGrants, invitedBy: user.userId, createdAt: service.now(), expiresAt: service.now() + INVITATION_TTL_MS };
    org.invitations.set(inv.inviteId, inv);
    if (existing) orgChanged(service, org, [existing.userId]);
    return json(invitationView(service, inv), 201);
  });

  r.add("DELETE", "/v1/orgs/{orgId}/invitations/{inviteId}", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    if (!org.invitations.delete(ctx.params.inviteId!)) throw new HttpError(404, "INVITATION_NOT_FOUND", "No such invitation");
    return noContent();
  });

  /** An invitation to the caller's address that has not expired; any other is simply not there. */
  const openInvitation = (ctx: RequestContext) => {
    const user = caller(ctx);
    for (const org of orgs.values()) {
      const inv = org.invitations.get(ctx.params.inviteId!);
      if (inv && inv.email === user.email && inv.expiresAt > service.now()) return { user, org, inv };
    }
    throw new HttpError(404, "INVITATION_NOT_FOUND", "This invitation is not available");
  };

  r.add("GET", "/v1/invitations", (ctx) => {
    const user = caller(ctx);
    const list = [...orgs.values()].flatMap((o) => [...o.invitations.values()]).filter((i) => i.email === user.email && i.expiresAt > service.now());
    return json({ invitations: list.map((i) => invitationView(service, i)) });
  });

  r.add("POST", "/v1/invitations/{inviteId}/accept", (ctx) => {
    const { user, org, inv } = openInvitation(ctx);
    const inviter = service.state.users.get(inv.invitedBy);
    if (!inviter) throw new HttpError(404, "INVITATION_NOT_FOUND", "This invitation is not available");
    if (org.kind === "family" && [...orgs.values()].some((o) => o.kind === "family" && o.members.has(user.userId))) throw new HttpError(409, "ALREADY_IN_FAMILY", "You already belong to a family");
    const fingerprint = checkFingerprint(inviter, obj(ctx.body).verifiedInviterFingerprint);
    org.members.set(user.userId, {
      userId: user.userId,
      orgRole: inv.orgRole,
      status: "pending_confirmation",
      pendingGrants: inv.vaultGrants,
      verifiedFingerprint: fingerprint,
      joinedAt: service.now(),
      identityChangedAt: null,
    });
    org.invitations.delete(inv.inviteId);
    orgChanged(service, org);
    return json({ orgId: org.orgId, status: "pending_confirmation" });
  });

  r.add("POST", "/v1/invitations/{inviteId}/decline", (ctx) => {
    const { org, inv } = openInvitation(ctx);
    org.invitations.delete(inv.inviteId);
    orgChanged(service, org);
    return noContent();
  });

  // ---- members ----

  const target = (org: StoredOrg, ctx: RequestContext) => {
    const m = org.members.get(ctx.params.userId!);
    if (!m) throw new HttpError(404, "MEMBER_NOT_FOUND", "Not a member of this organization");
    return m;
  };

  r.add("POST", "/v1/orgs/{orgId}/members/{userId}/confirm", (ctx) => {
    const { user, org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const m = target(org, ctx);
    if (m.status !== "pending_confirmation") throw new HttpError(409, "NOT_PENDING", "This member is not waiting for confirmation");
    const body = obj(ctx.body);
    const fingerprint = checkFingerprint(service.state.users.get(m.userId)!, body.verifiedFingerprint);
    if (org.kind === "family") {
      const vault = vaults.get(str(body, "vaultId", 64));
      if (!vault || vault.type !== "family" || vault.orgId !== org.orgId) throw new HttpError(404, "VAULT_NOT_FOUND", "No such family vault");
      const me = vault.members.get(user.userId);
      if (!me || (me.role !== "owner" && me.role !== "admin")) throw new HttpError(403, "ROLE", "Your role in this vault does not allow this");
      if (str(body, "wrappedBy", 128) !== user.userId) throw new HttpError(400, "VALIDATION_ERROR", "wrappedBy must be the caller");
      vault.members.set(m.userId, { userId: m.userId, role: "manager", wrappedVaultKey: b64url(body, "wrappedVaultKey"), wrappedBy: user.userId });
      vault.manifest = b64url(body, "manifest");
      vault.manifestSig = b64url(body, "manifestSig");
      broadcast(service.vaults, vault, { type: "vault.membershipChanged", vaultId: vault.vaultId });
    }
    m.status = "active";
    m.verifiedFingerprint = fingerprint;
    settleIdentityChange(service, org, m.userId);
    orgChanged(service, org);
    return json(orgMemberView(service, m));
  });

  r.add("PATCH", "/v1/orgs/{orgId}/members/{userId}", (ctx) => {
    const { member: me, org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const m = target(org, ctx);
    const orgRole = str(obj(ctx.body), "orgRole", 16);
    if (!ORG_ROLES.includes(orgRole)) throw new HttpError(400, "VALIDATION_ERROR", "orgRole is not a role");
    if ((orgRole === "owner" || m.orgRole === "owner") && me.orgRole !== "owner") throw new HttpError(403, "ROLE", "Only owners change owners");
    if (m.orgRole === "owner" && orgRole !== "owner" && owners(org).length <= 1) throw new HttpError(409, "LAST_OWNER", "The organization needs at least one owner");
    m.orgRole = orgRole;
    orgChanged(service, org);
    return json(orgMemberView(service, m));
  });

  r.add("DELETE", "/v1/orgs/{orgId}/members/{userId}", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    dropMember(org, target(org, ctx).userId);
    return noContent();
  });

  r.add("POST", "/v1/orgs/{orgId}/members/{userId}/revoke", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const m = target(org, ctx);
    const body = obj(ctx.body ?? {});
    const theirs = org.vaultIds.map((id) => vaults.get(id)).filter((v) => !!v && v.members.has(m.userId));
    const orphaned = theirs.filter((v) => ["owner", "admin"].includes(v!.members.get(m.userId)!.role) && ![...v!.members.values()].some((o) => o.userId !== m.userId && (o.role === "owner" || o.role === "admin")));
    if (orphaned.length && body.deleteOrphanedVaults !== true) {
      throw new HttpError(409, "LAST_VAULT_ADMIN", "This member is the only admin of some vaults", { vaultIds: orphaned.map((v) => v!.vaultId) });
    }
    for (const v of orphaned) {
      vaults.delete(v!.vaultId);
      org.vaultIds = org.vaultIds.filter((id) => id !== v!.vaultId);
      broadcast(service.vaults, v!, { type: "vault.deleted", vaultId: v!.vaultId });
    }
    const affected = dropMember(org, m.userId);
    const secretsToRotate = affected.flatMap((id) => [...vaults.get(id)!.items.values()].filter((i) => !i.deleted).map((i) => ({ vaultId: id, itemId: i.itemId, lastUsedAt: null, serviceRotatedAt: null })));
    org.revocations.push({
      userId: m.userId,
      revokedAt: service.now(),
      reason: typeof body.reason === "string" ? body.reason.slice(0, 500) : null,
      affectedVaults: affected.map((vaultId) => ({ vaultId, rotated: false })),
      secretsToRotate,
    });
    return json({ affectedVaults: affected });
  });

  r.add("GET", "/v1/orgs/{orgId}/revocations", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    return json({
      revocations: org.revocations.map((rv) => ({ ...rv, revokedAt: new Date(rv.revokedAt).toISOString(), affectedVaults: rv.affectedVaults.map((a) => ({ ...a })) })),
    });
  });

  // ---- policies and settings ----

  const policyRoute = (path: string, field: "requireAdminTwoFactor" | "blockSigninWithDevice") => {
    r.add("GET", `/v1/orgs/{orgId}/policy/${path}`, (ctx) => json({ [field]: inOrg(ctx).org.policy[field] }));
    r.add("PUT", `/v1/orgs/{orgId}/policy/${path}`, (ctx) => {
      const { user, org } = inOrg(ctx, ["owner"]);
      const on = obj(ctx.body)[field];
      if (typeof on !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", `${field} must be a boolean`);
      if (field === "requireAdminTwoFactor" && on && !twoFactorOn(user as AccountUser)) throw new HttpError(409, "TWO_FACTOR_REQUIRED", "Turn on your own two-factor first");
      org.policy[field] = on;
      orgChanged(service, org);
      return json({ [field]: on });
    });
  };
  policyRoute("two-factor", "requireAdminTwoFactor");
  policyRoute("signin-with-device", "blockSigninWithDevice");

  r.add("PATCH", "/v1/orgs/{orgId}/settings", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const body = obj(ctx.body);
    for (const [k, v] of Object.entries(body)) {
      if (k !== "auditRetentionDays" && k !== "rotationIntervalDays") throw new HttpError(400, "VALIDATION_ERROR", `unknown setting ${k}`);
      if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > 3650) throw new HttpError(400, "VALIDATION_ERROR", `${k} must be 0 to 3650 days`);
      org.settings[k] = v;
    }
    orgChanged(service, org);
    return json({ settings: { ...org.settings } });
  });

  r.add("PATCH", "/v1/orgs/{orgId}/rotation-policy", (ctx) => {
    const { org } = inOrg(ctx, ADMIN_ORG_ROLES);
    const days = int(obj(ctx.body), "rotationIntervalDays");
    if (days < 0 || days > 3650) throw new HttpError(400, "VALIDATION_ERROR", "rotationIntervalDays must be 0 to 3650");
    org.settings.rotationIntervalDays = days;
    orgChanged(service, org);
    return json({ rotationIntervalDays: days });
  });

  r.add("GET", "/v1/orgs/{orgId}/rotations/pending", (ctx) => {
    const { org } = inOrg(ctx);
    const rotations = org.vaultIds
      .map((id) => vaults.get(id))
      .filter((v) => !!v && (v.rotationRequired || v.rotation))
      .map((v) => {
        const revoked = org.revocations.filter((rv) => rv.affectedVaults.some((a) => a.vaultId === v!.vaultId && !a.rotated)).at(-1);
        return {
          vaultId: v!.vaultId,
          vaultKind: v!.vaultKind,
          reason: v!.rotation ? "resume" : "removal",
          rotationId: v!.rotation?.rotationId ?? null,
          newKeyEpoch: v!.rotation?.newKeyEpoch ?? null,
          revokedUserId: revoked?.userId ?? null,
        };
      });
    return json({ rotations });
  });

  r.add("POST", "/v1/orgs/{orgId}/vault-admins/reconcile", (ctx) => {
    const { user, org } = inOrg(ctx, ADMIN_ORG_ROLES);
    if (org.policy.requireAdminTwoFactor && !twoFactorOn(user as AccountUser)) throw new HttpError(403, "TEAM_2FA_REQUIRED", "This team requires two-factor for owners and admins");
    // The owners each vault still lacks as an admin; clients with the vault's key grant them.
    const missing = org.vaultIds
      .map((id) => vaults.get(id))
      .filter((v) => !!v)
      .map((v) => ({ vaultId: v!.vaultId, userIds: owners(org).map((o) => o.userId).filter((id) => !["owner", "admin"].includes(v!.members.get(id)?.role ?? "")) }))
      .filter((x) => x.userIds.length > 0);
    return json({ missing });
  });
}
