import { isApiError, isSdkError, memberNotVerifiedIds } from "../api/errors";
import { carriedSignature, newVaultKeyEpoch, parseItemAttestation, type MembershipManifest, type PublicIdentity } from "../crypto";
import { rotationMembersKey } from "../store/keys";
import type { VaultRecord } from "../store/records";
import type { ListedVaultMember } from "../store/vault_directory";
import { pinIdentity } from "../trust/pins";
import { recordBody } from "./record_codec";
import { administers, isShared, manifestFields, memberPublic, requireShareable, sdkError as err, type CodesVaultContext } from "./vault_context";

export interface RotationStatus {
  rotationId: string;
  newKeyEpoch: number;
  memberUserIds: string[];
  expired: boolean;
  /** The manifest of the new epoch the rotation was started with, as signed (base64url). */
  manifest?: string | null;
  manifestSig?: string | null;
}

export type RotationReason = "resume" | "removal" | "periodic";

export interface PendingRotationsResult {
  rotated: { vaultId: string; keyEpoch: number; reason: RotationReason }[];
  blocked: { vaultId: string; code: string; userIds: string[] }[];
}

const PASSES = 3;

/** The members a rotation this device started gives the new key to, kept to check a restart. */
interface RememberedRotation {
  keyEpoch: number;
  userIds: string[];
}

const keyChanged = (userIds: readonly string[]) =>
  err("KEY_CHANGED", "A member's identity changed since the vault named it; compare their safety number before the key changes", { userIds: [...userIds] });

/** The members a verification or changed-identity refusal names. */
const namedUsers = (e: unknown): string[] => {
  if (isSdkError(e, "MEMBER_NOT_VERIFIED")) return memberNotVerifiedIds(e);
  const ids = isSdkError(e, "KEY_CHANGED") ? e.details.userIds : null;
  return Array.isArray(ids) ? ids.filter((v): v is string => typeof v === "string") : [];
};

const codeOf = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
};

/** A vault's key changes: new epoch, new key boxed to the members who stay, every record re-written. */
export class KeyRotation {
  /** Vaults whose rotation failed in this run of the client, and why. */
  private readonly rotationBlocked = new Map<string, { code: string; userIds: string[] }>();

  /** `verdict` judges a record's signature: only a valid one is carried into its re-write. */
  constructor(
    private readonly ctx: CodesVaultContext,
    private readonly verdict: (ref: { vaultId: string; itemId: string }) => Promise<{ state: string } | null>,
  ) {}

  private async account() {
    const account = await this.ctx.store.getAccount();
    if (!account) throw err("NOT_SIGNED_IN", "Not signed in");
    return account;
  }

  private async rotatable(vaultId: string): Promise<{ vault: VaultRecord; self: string; personal: boolean }> {
    const account = await this.account();
    const vault = await this.ctx.store.getVault(vaultId);
    if (!vault) throw err("VAULT_NOT_FOUND", "Unknown vault");
    const personal = vault.vaultId === account.personalVaultId;
    if (personal && vault.role !== "owner") throw err("ROLE", "Only the owner rotates the personal vault");
    if (!personal && !administers(vault)) throw err("ROLE", "Only admins can rotate");
    if (!this.ctx.dir.isUnlocked()) throw err("LOCKED", "Session is locked");
    return { vault, self: account.userId, personal };
  }

  private async manifest(vaultId: string): Promise<MembershipManifest> {
    const manifest = await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest) throw err("VAULT_BLOCKED", "No verified manifest for this vault");
    return manifest;
  }

  /**
   * The members who keep the vault: listed by the service, named by the verified manifest and
   * not removed. Someone the service lists on its own word raises "unsigned_member" and gets nothing;
   * a member listed under another identity than the manifest names stops the rotation until compared again.
   */
  private async keptMembers(vault: VaultRecord, self: string, personal: boolean, manifest: MembershipManifest, removed: readonly string[]): Promise<PublicIdentity[]> {
    if (personal) return [];
    const listed = (await this.ctx.api.listVaultMembers<ListedVaultMember>(vault.vaultId)).members ?? [];
    await this.ctx.dir.checkVaultMembers(vault.vaultId, listed);
    const out: PublicIdentity[] = [];
    const changed: string[] = [];
    for (const m of listed) {
      if (m.userId === self || removed.includes(m.userId)) continue;
      const named = manifest.members.find((x) => x.userId === m.userId);
      if (!named) continue;
      if (named.identityVersion !== m.identityVersion) changed.push(m.userId);
      else out.push(memberPublic(m));
    }
    if (changed.length) throw keyChanged(changed);
    return out;
  }

  /**
   * Boxes the key of the new epoch to each member and sends the manifest of that epoch: the given one
   * (a resumed rotation's own, when it names exactly these members) or the next one signed here.
   */
  private async startRequest(
    vault: VaultRecord,
    self: string,
    manifest: MembershipManifest,
    members: readonly PublicIdentity[],
    newEpoch: number,
    options: { signed?: { manifest: string; manifestSig: string }; after?: string } = {},
  ): Promise<string> {
    const role = (userId: string) => manifest.members.find((m) => m.userId === userId)?.role ?? "viewer";
    const own = await this.ctx.store.getAccount();
    const signed =
      options.signed ??
      manifestFields(
        await this.ctx.dir.signNextManifest(
          vault.vaultId,
          {
            keyEpoch: newEpoch,
            members: [{ userId: self, role: role(self), identityVersion: own!.identityVersion }, ...members.map((m) => ({ userId: m.userId, role: role(m.userId), identityVersion: m.identityVersion }))],
            policy: manifest.policy,
          },
          options.after ? { after: options.after } : {},
        ),
      );
    const memberKeys = [
      { userId: self, wrappedVaultKey: this.ctx.dir.wrapKeyForSelf(vault.vaultId, newEpoch), wrappedBy: self },
      ...members.map((m) => ({ userId: m.userId, wrappedVaultKey: this.ctx.dir.wrapKeyForMember(vault.vaultId, newEpoch, m), wrappedBy: self })),
    ];
    const remembered: RememberedRotation = { keyEpoch: newEpoch, userIds: memberKeys.map((k) => k.userId) };
    await this.ctx.store.setKv(rotationMembersKey(vault.vaultId), remembered);
    const started = await this.ctx.api.startRotation(vault.vaultId, { newKeyEpoch: newEpoch, ...signed, memberKeys });
    const rotationId = (started as { rotationId?: unknown } | undefined)?.rotationId;
    if (typeof rotationId !== "string") throw err("NETWORK", "The rotation answer has no rotation id");
    return rotationId;
  }

  async rotateKey(vaultId: string, options: { removeUserIds?: readonly string[] } = {}): Promise<{ keyEpoch: number }> {
    const { vault, self, personal } = await this.rotatable(vaultId);
    const manifest = await this.manifest(vaultId);
    const members = await this.keptMembers(vault, self, personal, manifest, options.removeUserIds ?? []);
    await requireShareable(this.ctx, vaultId, members, { requireVerifiedMembers: manifest.policy.requireVerifiedMembers === true });
    let next;
    try {
      next = newVaultKeyEpoch(vault.keyEpoch);
    } catch {
      throw err("INVALID_INPUT", "keyEpoch overflow");
    }
    this.ctx.dir.holdVaultKey(vaultId, next.keyEpoch, next.vaultKey);
    const rotationId = await this.startRequest(vault, self, manifest, members, next.keyEpoch);
    return this.finishRotation(vaultId, rotationId, next.keyEpoch);
  }

  /** Re-writes every record still under an older key, then commits; up to three passes. */
  async finishRotation(vaultId: string, rotationId: string, newEpoch: number): Promise<{ keyEpoch: number }> {
    await this.ctx.dir.refresh();
    for (let pass = 1; ; pass++) {
      await this.ctx.engine.pullVault(vaultId);
      for (const e of await this.ctx.engine.effectiveItems(vaultId)) {
        if (e.deleted || e.pending || e.keyEpoch === newEpoch) continue;
        const rec = this.ctx.decodeEffective(e);
        if (!rec) continue;
        const prev = await this.validSignature(vaultId, e);
        await this.ctx.engine.enqueue(vaultId, e.itemId, recordBody(rec, rec.device), { attest: { reason: "rotate", ...(prev ? { prev } : {}) } });
      }
      await this.ctx.engine.flush({ force: true });
      try {
        const done = await this.ctx.api.commitRotation(vaultId, rotationId);
        await this.ctx.store.deleteKv(rotationMembersKey(vaultId));
        await this.ctx.dir.refresh();
        const keyEpoch = (done as { keyEpoch?: unknown } | undefined)?.keyEpoch;
        return { keyEpoch: typeof keyEpoch === "number" ? keyEpoch : newEpoch };
      } catch (e) {
        if (!isApiError(e, "ITEMS_PENDING") || pass >= PASSES) throw e;
      }
    }
  }

  /** The signature a re-write carries forward: only one that checks out. */
  private async validSignature(vaultId: string, e: { itemId: string; version: number; keyEpoch: number; blob: string; sig?: unknown }) {
    const attestation = parseItemAttestation(e.sig);
    if (!attestation) return undefined;
    const verdict = await this.verdict({ vaultId, itemId: e.itemId });
    return verdict?.state === "valid" ? carriedSignature(attestation, e) : undefined;
  }

  async rotationStatus(vaultId: string): Promise<RotationStatus | null> {
    try {
      const s = await this.ctx.api.request<RotationStatus>("GET", `/v1/vaults/${encodeURIComponent(vaultId)}/rotations/current`);
      return s ?? null;
    } catch (e) {
      if (isApiError(e, "NO_ROTATION")) return null;
      throw e;
    }
  }

  async resumeRotation(vaultId: string): Promise<{ keyEpoch: number } | null> {
    await this.ctx.dir.refresh();
    const vault = await this.ctx.store.getVault(vaultId);
    if (!vault || vault.state !== "rotating" || !vault.pendingKey) return null;
    const status = await this.rotationStatus(vaultId);
    if (!status) return null;
    const epoch = vault.pendingKey.keyEpoch;
    if (!this.ctx.dir.isUnlocked() || !this.ctx.dir.vaultKey(vaultId, epoch)) throw err("VAULT_NOT_FOUND", "This device has no key for the pending epoch");
    if (!status.expired) return this.finishRotation(vaultId, status.rotationId, epoch);
    const { self, personal } = await this.rotatable(vaultId);
    if (personal) {
      // Nobody else holds the personal vault: its next manifest names this user alone.
      const rotationId = await this.startRequest(vault, self, await this.manifest(vaultId), [], epoch);
      return this.finishRotation(vaultId, rotationId, epoch);
    }
    // The service's list is only a proposal: the new key goes to members of the rotation's own signed
    // manifest (this device's verified one may predate the removal that started it), and, when this
    // device started the rotation, only to those it chose then.
    const bound = await this.ctx.dir.verifyRotationManifest(vaultId, status.manifest, status.manifestSig, epoch);
    const remembered = await this.ctx.store.getKv<RememberedRotation>(rotationMembersKey(vaultId));
    const chosen = remembered && remembered.keyEpoch === epoch && Array.isArray(remembered.userIds) ? new Set(remembered.userIds) : null;
    const members: PublicIdentity[] = [];
    const changed: string[] = [];
    for (const userId of new Set(status.memberUserIds)) {
      const named = bound.parsed.members.find((m) => m.userId === userId);
      if (userId === self || !named || (chosen && !chosen.has(userId))) continue;
      const pin = await this.ctx.store.getIdentity(userId);
      const pub = pin ? pinIdentity(pin) : null;
      if (!pub) throw err("INVALID_INPUT", "Member has no identity keys");
      if (pin!.identityVersion !== named.identityVersion) changed.push(userId);
      members.push(pub);
    }
    if (changed.length) throw keyChanged(changed);
    await requireShareable(this.ctx, vaultId, members, { requireVerifiedMembers: bound.parsed.policy.requireVerifiedMembers === true });
    // Naming exactly these members, the rotation's manifest is sent again as signed; otherwise the next one follows it.
    const same = bound.parsed.members.length === members.length + 1 && bound.parsed.members.some((m) => m.userId === self);
    const rotationId = await this.startRequest(vault, self, bound.parsed, members, epoch, same ? { signed: { manifest: status.manifest!, manifestSig: status.manifestSig! } } : { after: bound.text });
    return this.finishRotation(vaultId, rotationId, epoch);
  }

  private reasonFor(v: VaultRecord, due: readonly string[]): RotationReason | null {
    if (v.state === "rotating") return "resume";
    if (v.rotationRequired) return "removal";
    return due.includes(v.vaultId) ? "periodic" : null;
  }

  async completePendingRotations(options: { orgId?: string; dueVaultIds?: readonly string[]; retryBlocked?: boolean } = {}): Promise<PendingRotationsResult> {
    const out: PendingRotationsResult = { rotated: [], blocked: [] };
    for (const v of await this.ctx.store.listVaults()) {
      if (!isShared(v) || !administers(v) || v.blocked || (options.orgId && v.orgId !== options.orgId)) continue;
      const reason = this.reasonFor(v, options.dueVaultIds ?? []);
      if (!reason) continue;
      const known = this.rotationBlocked.get(v.vaultId);
      if (known && !options.retryBlocked) {
        out.blocked.push({ vaultId: v.vaultId, ...known });
        continue;
      }
      try {
        const done = reason === "resume" ? await this.resumeRotation(v.vaultId) : await this.rotateKey(v.vaultId);
        if (!done) continue;
        this.rotationBlocked.delete(v.vaultId);
        out.rotated.push({ vaultId: v.vaultId, keyEpoch: done.keyEpoch, reason });
      } catch (e) {
        const block = { code: codeOf(e), userIds: namedUsers(e) };
        this.rotationBlocked.set(v.vaultId, block);
        out.blocked.push({ vaultId: v.vaultId, ...block });
      }
    }
    return out;
  }
}
