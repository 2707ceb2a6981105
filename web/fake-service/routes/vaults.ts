import { travelOn } from "./travel";
import { accountKeyMembers } from "../account_model";
import type { ServiceCore } from "../core";
import { HttpError, b64url, int, json, noContent, obj, str } from "../http";
import type { UserRecord } from "../state";
import { randomIdText } from "../tokens";
import { grantedSpace, spacesOf } from "../space_world";
import { spaceMemberFields } from "./password_shares";
import { auditSigned, memberVault, vaultUser } from "../vault_access";
import { ADMIN_ORG_ROLES } from "../org_world";
import { orgChanged, settleIdentityChange } from "../org_access";
import { ROTATION_TTL_MS, VAULT_ROLES, broadcast, newVault, type StoredVault, type VaultRole } from "../vault_world";

// Vaults: the listing with members and roles, creation and administration, members, key rotations.

const ADMIN: readonly VaultRole[] = ["owner", "admin"];

function memberView(service: ServiceCore, v: StoredVault, userId: string) {
  const m = v.members.get(userId)!;
  const u = service.state.users.get(userId);
  const keys = u ? accountKeyMembers(u) : { identityVersion: 1, pkX25519: null, pkEd25519: null };
  const view = { userId, role: m.role, identityVersion: keys.identityVersion, pkX25519: keys.pkX25519, pkEd25519: keys.pkEd25519, email: u?.email ?? null };
  // Members of a passwords vault are known by their space identities.
  return v.vaultKind === "passwords" ? { ...view, keyEpoch: v.keyEpoch, ...spaceMemberFields(service, userId) } : view;
}

/** One vault as the reader sees it: their own role and wrapped key, and the members beside it. */
function listed(service: ServiceCore, v: StoredVault, reader: UserRecord) {
  const self = v.members.get(reader.userId)!;
  const pending = v.rotation?.memberKeys.get(reader.userId);
  let members = [...v.members.keys()].map((id) => memberView(service, v, id));
  let manifest = v.manifest;
  let manifestSig = v.manifestSig;
  if (v.listingLie === "strip_manifest") manifest = manifestSig = null;
  if (v.listingLie === "unsigned_member") members = [...members, { userId: "u_planted", role: "manager", identityVersion: 1, pkX25519: null, pkEd25519: null, email: null }];
  let wrappedVaultKey = self.wrappedVaultKey;
  if (v.listingLie === "tampered_key") {
    // Still a well-formed envelope, but one that no longer opens.
    const bytes = Buffer.from(wrappedVaultKey, "base64url");
    bytes[bytes.length - 1]! ^= 0x01;
    wrappedVaultKey = bytes.toString("base64url");
  }
  return {
    vaultId: v.vaultId,
    type: v.type,
    role: self.role,
    keyEpoch: v.keyEpoch,
    state: v.rotation ? "rotating" : null,
    wrappedVaultKey,
    wrappedBy: self.wrappedBy,
    pendingKey: v.rotation && pending ? { keyEpoch: v.rotation.newKeyEpoch, wrappedVaultKey: pending.wrappedVaultKey, wrappedBy: pending.wrappedBy } : null,
    manifest,
    manifestSig,
    nameBlob: v.nameBlob,
    orgId: v.orgId,
    rotationRequired: v.rotationRequired,
    safeForTravel: v.safeForTravel,
    members,
  };
}

const roleOf = (body: Record<string, unknown>): VaultRole => {
  const role = body.role;
  if (typeof role !== "string" || !VAULT_ROLES.includes(role as VaultRole)) throw new HttpError(400, "VALIDATION_ERROR", "role is not a vault role");
  return role as VaultRole;
};

/** A new manifest that comes with a membership change replaces the stored one. */
function takeManifest(v: StoredVault, body: Record<string, unknown>): void {
  if (body.manifest === undefined) return;
  v.manifest = b64url(body, "manifest");
  v.manifestSig = b64url(body, "manifestSig");
}

const rotationExpired = (service: ServiceCore, v: StoredVault): boolean => !!v.rotation && (v.rotation.expired === true || service.now() - v.rotation.startedAt > ROTATION_TTL_MS);

export function registerVaultRoutes(service: ServiceCore): void {
  const r = service.router;
  const w = service.vaults;

  r.add("GET", "/v1/vaults", (ctx) => {
    const u = vaultUser(service, ctx);
    const travelMode = travelOn(service, u);
    const vaults = [...w.vaults.values()]
      .filter((v) => v.vaultKind === "codes" && v.members.has(u.userId) && (!travelMode || v.safeForTravel) && v.listingLie !== "hide")
      .map((v) => listed(service, v, u));
    return json({ vaults, travelMode });
  });

  r.add("POST", "/v1/vaults", (ctx) => {
    const u = vaultUser(service, ctx);
    const body = obj(ctx.body);
    const vaultId = str(body, "vaultId", 64);
    if (w.vaults.has(vaultId)) throw new HttpError(409, "VAULT_EXISTS", "The vault exists");
    const opt = (name: string) => (typeof body[name] === "string" ? (body[name] as string) : null);
    const vaultKind = body.vaultKind === "passwords" ? "passwords" : "codes";
    // A passwords vault belongs to the caller's space: it is made with the space's grant.
    if (vaultKind === "passwords") grantedSpace(service, ctx, u.userId);
    const orgId = opt("orgId");
    const privateFolderOf = opt("privateFolderOf");
    // An organisation the service keeps must count the creator in; a bare label stays a label.
    const org = orgId ? service.orgs.orgs.get(orgId) : undefined;
    if (privateFolderOf) {
      const parent = w.vaults.get(privateFolderOf);
      const role = parent?.members.get(u.userId)?.role;
      if (!parent || !role) throw new HttpError(404, "VAULT_NOT_FOUND", "No such parent vault");
      if (role === "viewer") throw new HttpError(403, "ROLE", "Viewers cannot create folders");
      if (parent.orgId !== orgId || parent.privateFolderOf) throw new HttpError(400, "VALIDATION_ERROR", "A restricted folder lives in a vault of its own organization, one level deep");
    } else if (org) {
      const me = org.members.get(u.userId);
      if (!me || me.status !== "active" || !ADMIN_ORG_ROLES.includes(me.orgRole)) throw new HttpError(403, "ROLE", "Only owners and admins create vaults of the organization");
    }
    const v = newVault({
      vaultKind,
      vaultId,
      ownerId: u.userId,
      type: typeof body.type === "string" ? body.type : "team",
      keyEpoch: typeof body.keyEpoch === "number" ? body.keyEpoch : 1,
      wrappedVaultKey: str(body, "wrappedVaultKey"),
      manifest: opt("manifest"),
      manifestSig: opt("manifestSig"),
      nameBlob: opt("nameBlob"),
      orgId,
      privateFolderOf,
      createdAt: service.now(),
    });
    w.vaults.set(vaultId, v);
    org?.vaultIds.push(vaultId);
    return auditSigned(ctx, v, json(listed(service, v, u), 201));
  });

  r.add("GET", "/v1/vaults/{vaultId}", (ctx) => {
    const { v, user } = memberVault(service, ctx);
    return json(listed(service, v, user));
  });

  r.add("PATCH", "/v1/vaults/{vaultId}", (ctx) => {
    const { v, user } = memberVault(service, ctx, ADMIN);
    const body = obj(ctx.body);
    if (typeof body.nameBlob === "string") v.nameBlob = b64url(body, "nameBlob");
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId });
    return auditSigned(ctx, v, json(listed(service, v, user)));
  });

  r.add("DELETE", "/v1/vaults/{vaultId}", (ctx) => {
    const { v } = memberVault(service, ctx, ["owner"]);
    if (obj(ctx.body).confirm !== v.vaultId) throw new HttpError(400, "VALIDATION_ERROR", "confirm must be the vault id");
    if (v.type === "personal") throw new HttpError(403, "PERSONAL_VAULT", "The personal vault cannot be deleted");
    w.vaults.delete(v.vaultId);
    service.objects.removeOf(v.vaultId);
    const org = v.orgId ? service.orgs.orgs.get(v.orgId) : undefined;
    if (org) org.vaultIds = org.vaultIds.filter((id) => id !== v.vaultId);
    broadcast(w, v, { type: "vault.deleted", vaultId: v.vaultId });
    return auditSigned(ctx, v, noContent());
  });

  r.add("PUT", "/v1/vaults/{vaultId}/safe-for-travel", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const on = obj(ctx.body).safeForTravel;
    if (typeof on !== "boolean") throw new HttpError(400, "VALIDATION_ERROR", "safeForTravel must be a boolean");
    v.safeForTravel = on;
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId });
    return json({ safeForTravel: on });
  });

  // ---- members ----

  r.add("GET", "/v1/vaults/{vaultId}/members", (ctx) => {
    const { v, user } = memberVault(service, ctx);
    return json({ members: listed(service, v, user).members });
  });

  r.add("PUT", "/v1/vaults/{vaultId}/members/{userId}", (ctx) => {
    const { v, user } = memberVault(service, ctx, ADMIN);
    const body = obj(ctx.body);
    const userId = ctx.params.userId!;
    const target = service.state.users.get(userId);
    if (!target || target.state !== "active") throw new HttpError(404, "USER_NOT_FOUND", "No such user");
    if (v.type === "personal") throw new HttpError(403, "PERSONAL_VAULT", "The personal vault is not shared");
    if (v.vaultKind === "passwords" && !spacesOf(service).has(userId)) throw new HttpError(409, "SPACE_REQUIRED", "This person has no passwords space yet");
    const role = roleOf(body);
    if (role === "owner") throw new HttpError(400, "VALIDATION_ERROR", "Ownership moves through the owner call");
    const org = v.orgId ? service.orgs.orgs.get(v.orgId) : undefined;
    if (org && org.members.get(userId)?.status !== "active") throw new HttpError(403, "NOT_ORG_MEMBER", "Only active members of the organization get its vaults");
    const wrappedBy = str(body, "wrappedBy", 128);
    if (wrappedBy !== user.userId) throw new HttpError(400, "VALIDATION_ERROR", "wrappedBy must be the caller");
    const grant = { userId, role, wrappedVaultKey: b64url(body, "wrappedVaultKey"), wrappedBy };
    if (v.dropGrants > 0) {
      // A lying service: the grant is answered as done and never applied.
      v.dropGrants--;
      return json({ userId, role });
    }
    v.members.set(userId, grant);
    takeManifest(v, body);
    const invited = org?.members.get(userId);
    if (invited) invited.pendingGrants = invited.pendingGrants.filter((g) => g.vaultId !== v.vaultId);
    if (org && settleIdentityChange(service, org, userId)) orgChanged(service, org);
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId });
    return auditSigned(ctx, v, json(memberView(service, v, userId)));
  });

  r.add("PATCH", "/v1/vaults/{vaultId}/members/{userId}", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const body = obj(ctx.body);
    const m = v.members.get(ctx.params.userId!);
    if (!m) throw new HttpError(404, "MEMBER_NOT_FOUND", "Not a member of this vault");
    const role = roleOf(body);
    if (m.role === "owner" || role === "owner") throw new HttpError(400, "VALIDATION_ERROR", "Ownership moves through the owner call");
    m.role = role;
    takeManifest(v, body);
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId });
    return auditSigned(ctx, v, json(memberView(service, v, m.userId)));
  });

  r.add("DELETE", "/v1/vaults/{vaultId}/members/{userId}", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const m = v.members.get(ctx.params.userId!);
    if (!m) throw new HttpError(404, "NOT_FOUND", "Not a member of this vault");
    if (m.role === "owner") throw new HttpError(400, "VALIDATION_ERROR", "The owner cannot be removed");
    // A lying service answers the removal as done and keeps the member, key and all.
    if (!v.keepRemoved) v.members.delete(m.userId);
    v.rotationRequired = true;
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId }, [m.userId]);
    return auditSigned(ctx, v, noContent());
  });

  r.add("PUT", "/v1/vaults/{vaultId}/manifest", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const body = obj(ctx.body);
    if (v.type === "personal") throw new HttpError(403, "PERSONAL_VAULT", "The personal vault has no sharing policy");
    if (body.manifest === undefined) throw new HttpError(400, "VALIDATION_ERROR", "manifest is required");
    if (v.dropManifests > 0) {
      // A lying service: the change is answered as done and the old manifest stays.
      v.dropManifests--;
      return auditSigned(ctx, v, noContent());
    }
    takeManifest(v, body);
    broadcast(w, v, { type: "vault.membershipChanged", vaultId: v.vaultId });
    return auditSigned(ctx, v, noContent());
  });

  r.add("POST", "/v1/vaults/{vaultId}/owner", (ctx) => {
    const { v, user, role } = memberVault(service, ctx, ADMIN);
    // An admin takes a restricted folder over only from an owner who left its parent vault.
    const parent = v.privateFolderOf ? w.vaults.get(v.privateFolderOf) : undefined;
    if (role === "admin" && (!parent || parent.members.has(v.ownerId))) throw new HttpError(403, "ROLE", "Only the owner hands this vault over");
    const body = obj(ctx.body);
    const next = v.members.get(str(body, "userId", 128));
    if (!next || next.role !== "admin") throw new HttpError(400, "VALIDATION_ERROR", "The new owner must be an admin of this vault");
    for (const m of v.members.values()) if (m.role === "owner") m.role = "admin";
    next.role = "owner";
    v.ownerId = next.userId;
    takeManifest(v, body);
    broadcast(w, v, { type: "vault.membershipChanged", vaultId: v.vaultId }, [user.userId]);
    return auditSigned(ctx, v, json(memberView(service, v, next.userId)));
  });

  r.add("POST", "/v1/vaults/{vaultId}/items/{itemId}/service-rotated", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const itemId = ctx.params.itemId!;
    if (!v.items.has(itemId)) throw new HttpError(404, "ITEM_NOT_FOUND", "No such record");
    const at = new Date(service.now()).toISOString();
    const org = v.orgId ? service.orgs.orgs.get(v.orgId) : undefined;
    for (const rv of org?.revocations ?? []) for (const s of rv.secretsToRotate) if (s.vaultId === v.vaultId && s.itemId === itemId) s.serviceRotatedAt = at;
    return auditSigned(ctx, v, json({ itemId, serviceRotatedAt: at }));
  });

  // ---- key rotations: the new key per kept member, the records re-encrypted, then the commit ----

  r.add("POST", "/v1/vaults/{vaultId}/rotations", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const body = obj(ctx.body);
    const newKeyEpoch = int(body, "newKeyEpoch");
    if (newKeyEpoch !== v.keyEpoch + 1) throw new HttpError(409, "KEY_EPOCH_STALE", "The rotation must take the next key epoch", { keyEpoch: v.keyEpoch });
    if (v.rotation && v.rotation.newKeyEpoch !== newKeyEpoch) throw new HttpError(409, "ROTATION_IN_PROGRESS", "Another rotation is under way");
    if (v.rotation && !rotationExpired(service, v)) throw new HttpError(409, "ROTATION_IN_PROGRESS", "A rotation to this epoch is under way");
    const list = Array.isArray(body.memberKeys) ? body.memberKeys : null;
    if (!list || list.length === 0) throw new HttpError(400, "VALIDATION_ERROR", "memberKeys must name the kept members");
    const memberKeys = new Map<string, { wrappedVaultKey: string; wrappedBy: string }>();
    for (const raw of list) {
      const k = obj(raw);
      const userId = str(k, "userId", 128);
      // A lying service takes a key for whomever it added to the rotation on its own.
      if (!v.members.has(userId) && !(v.rotation?.injected ?? []).includes(userId)) throw new HttpError(400, "VALIDATION_ERROR", "memberKeys names someone who is not a member");
      memberKeys.set(userId, { wrappedVaultKey: b64url(k, "wrappedVaultKey"), wrappedBy: str(k, "wrappedBy", 128) });
    }
    const manifest = typeof body.manifest === "string" ? b64url(body, "manifest") : null;
    const manifestSig = manifest ? b64url(body, "manifestSig") : null;
    v.rotation = { rotationId: randomIdText(), newKeyEpoch, manifest, manifestSig, memberKeys, startedAt: service.now(), injected: v.rotation?.injected };
    broadcast(w, v, { type: "vault.updated", vaultId: v.vaultId });
    return json({ rotationId: v.rotation.rotationId, newKeyEpoch }, 201);
  });

  r.add("GET", "/v1/vaults/{vaultId}/rotations/current", (ctx) => {
    const { v } = memberVault(service, ctx);
    if (!v.rotation) throw new HttpError(404, "NO_ROTATION", "No rotation under way");
    const { rotationId, newKeyEpoch, memberKeys, injected, manifest, manifestSig } = v.rotation;
    // The manifest the rotation was started with, as signed: whoever resumes it is bound by it.
    return json({ rotationId, newKeyEpoch, memberUserIds: [...new Set([...memberKeys.keys(), ...(injected ?? [])])], expired: rotationExpired(service, v), manifest, manifestSig });
  });

  r.add("POST", "/v1/vaults/{vaultId}/rotations/{rotationId}/commit", (ctx) => {
    const { v } = memberVault(service, ctx, ADMIN);
    const rot = v.rotation;
    if (!rot || rot.rotationId !== ctx.params.rotationId) throw new HttpError(404, "NO_ROTATION", "No such rotation");
    if (rotationExpired(service, v)) throw new HttpError(409, "ROTATION_EXPIRED", "The rotation expired; start it again");
    const behind = [...v.items.values()].filter((i) => !i.deleted && i.keyEpoch !== rot.newKeyEpoch).length;
    if (behind > 0) throw new HttpError(409, "ITEMS_PENDING", "Records remain under the old key", { pending: behind });
    const removed = [...v.members.keys()].filter((id) => !rot.memberKeys.has(id));
    for (const id of removed) v.members.delete(id);
    for (const [id, key] of rot.memberKeys) v.members.set(id, { userId: id, role: v.members.get(id)?.role ?? "viewer", ...key });
    v.keyEpoch = rot.newKeyEpoch;
    if (rot.manifest) {
      v.manifest = rot.manifest;
      v.manifestSig = rot.manifestSig;
    }
    v.rotation = null;
    v.rotationRequired = false;
    v.lastRotatedAt = service.now();
    const org = v.orgId ? service.orgs.orgs.get(v.orgId) : undefined;
    for (const rv of org?.revocations ?? []) for (const a of rv.affectedVaults) if (a.vaultId === v.vaultId) a.rotated = true;
    broadcast(w, v, { type: "vault.keyRotated", vaultId: v.vaultId }, removed);
    return auditSigned(ctx, v, json({ keyEpoch: v.keyEpoch }));
  });
}
