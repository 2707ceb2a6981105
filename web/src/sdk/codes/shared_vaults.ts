import { isApiError } from "../api/errors";
import { randomId } from "../api/random";
import {
  base64urlEncode,
  encryptItem,
  memzero,
  newRandomKey,
  parseItemAttestation,
  signMembershipManifest,
  type ManifestMember,
  type MembershipManifest,
  type VaultRole,
} from "../crypto";
import type { VaultRecord } from "../store/records";
import type { ListedVaultMember } from "../store/vault_directory";
import { rememberSignedVersions, roleAtEpoch, rosterAt, signedVersions } from "../trust/item_signature_memory";
import { attestationAuthors, classifyItemSignature, gatherSignerKeys, itemSignatureAlert, personalVaultRole, signerKeyReader, type RoleAnswer, type SignatureVerdict, type VersionedSignerKey } from "../trust/item_signature_verdict";
import { pinIdentity } from "../trust/pins";
import { identityFingerprint } from "../trust/safety_number";
import type { KeyRotation } from "./key_rotation";
import { sealVaultName, vaultMeta, vaultName } from "./vault_name";
import { administers, isShared, manifestFields, memberPublic, requireShareable, sdkError as err, type CodesVaultContext, type ItemRef, type MemberIdentity } from "./vault_context";

export interface PreparedSharedVault {
  body: Record<string, unknown>;
  /** Keeps the new key for the session and refreshes the directory, once the service holds the vault. */
  install(): Promise<void>;
  /** Wipes the new key when the vault was never created. */
  discard(): void;
}

export interface GrantResult {
  userId: string;
  status: "granted" | "failed";
  code?: string;
}


const errorCode = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
};

/** Family and team vaults: creation, members and their keys, the sharing policy, signatures. */
export class SharedVaults {
  constructor(
    private readonly ctx: CodesVaultContext,
    private readonly rotation: KeyRotation,
  ) {}

  private async account() {
    const account = await this.ctx.store.getAccount();
    if (!account) throw err("NOT_SIGNED_IN", "Not signed in");
    return account;
  }

  private async vault(vaultId: string): Promise<VaultRecord> {
    const v = await this.ctx.store.getVault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Unknown vault");
    return v;
  }

  private async verifiedManifest(vaultId: string) {
    const manifest = await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest) throw err("VAULT_NOT_FOUND", "No verified manifest for this vault");
    return manifest;
  }

  // ---- new vaults ----

  async prepareSharedVault(
    nameIn: string,
    options: { requireVerifiedMembers?: boolean; newFoldersPrivate?: boolean; nameItem?: Record<string, unknown> } = {},
  ): Promise<PreparedSharedVault> {
    const account = await this.account();
    if (!this.ctx.dir.isUnlocked()) throw err("LOCKED", "Session is locked");
    const name = vaultName(nameIn);
    const vaultId = randomId();
    const key = newRandomKey();
    try {
      const newFoldersPrivate = options.newFoldersPrivate !== false;
      const record = options.nameItem ?? vaultMeta(name, { newFoldersPrivate });
      const nameBlob = sealVaultName(key, vaultId, 1, record);
      const signed = signMembershipManifest(this.ctx.dir.identity(), {
        vaultId,
        keyEpoch: 1,
        members: [{ userId: account.userId, role: "owner", identityVersion: account.identityVersion }],
        prevManifestHash: null,
        signedBy: account.userId,
        policy: { requireVerifiedMembers: options.requireVerifiedMembers !== false },
        seq: 1,
      });
      const body: Record<string, unknown> = { vaultId, nameBlob, wrappedVaultKey: this.ctx.dir.wrapKeyForSelf(vaultId, 1, key), ...manifestFields(signed) };
      if (!options.nameItem && newFoldersPrivate) body.newFoldersPrivate = true;
      let used = false;
      return {
        body,
        install: async () => {
          used = true;
          this.ctx.dir.holdVaultKey(vaultId, 1, key);
          await this.ctx.dir.refresh();
        },
        discard: () => {
          if (!used) memzero(key);
        },
      };
    } catch (e) {
      memzero(key);
      throw e;
    }
  }

  async createSharedVault(options: {
    name: string;
    type: "family" | "team";
    orgId: string;
    requireVerifiedMembers?: boolean;
    newFoldersPrivate?: boolean;
    privateFolderOf?: string;
    nameItem?: Record<string, unknown>;
  }): Promise<string> {
    const prepared = await this.prepareSharedVault(options.name, options);
    const vaultId = prepared.body.vaultId as string;
    try {
      const body: Record<string, unknown> = { ...prepared.body, type: options.type, orgId: options.orgId };
      if (options.privateFolderOf) body.privateFolderOf = options.privateFolderOf;
      const auditLabel = await this.ctx.orgLabel(options.orgId, options.type, vaultId, vaultName(options.name));
      if (auditLabel) body.auditLabel = auditLabel;
      await this.ctx.api.request("POST", "/v1/vaults", { body });
    } catch (e) {
      prepared.discard();
      throw e;
    }
    await prepared.install();
    // Pages listing vaults learn of one made here as they do of one arriving from elsewhere.
    this.ctx.engine.events.emit("vaultsChanged", { added: [vaultId] });
    return vaultId;
  }

  // ---- members ----

  async grantMember(vaultId: string, identity: MemberIdentity, role: VaultRole, options: { requireVerified?: boolean } = {}): Promise<GrantResult> {
    const account = await this.account();
    if (identity?.userId === account.userId) throw err("INVALID_INPUT", "You are already a member");
    const v = await this.vault(vaultId);
    this.ctx.requireUnlocked();
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const member = memberPublic(identity);
    const trust = this.ctx.trust();
    if (options.requireVerified) {
      const verified = trust ? (await trust.state(member)) === "verified" : await this.ctx.dir.isVerified(member.userId);
      if (!verified) throw err("MEMBER_NOT_VERIFIED", "This vault requires a verified safety number before sharing its key", { userIds: [member.userId] });
    }
    const manifest = await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest || v.blocked) throw err("VAULT_BLOCKED", "No verified manifest for this vault");
    await requireShareable(this.ctx, vaultId, [member], { requireVerifiedMembers: manifest.policy.requireVerifiedMembers === true });
    const wrappedVaultKey = this.ctx.dir.wrapKeyForMember(vaultId, v.keyEpoch, member);
    const members: ManifestMember[] = [...manifest.members.filter((m) => m.userId !== member.userId), { userId: member.userId, role, identityVersion: member.identityVersion }];
    const signed = await this.ctx.dir.signNextManifest(vaultId, { keyEpoch: v.keyEpoch, members, policy: manifest.policy });
    await this.ctx.api.request("PUT", `/v1/vaults/${encodeURIComponent(vaultId)}/members/${encodeURIComponent(member.userId)}`, {
      body: { role, wrappedVaultKey, wrappedBy: account.userId, ...manifestFields(signed), verifiedFingerprint: base64urlEncode(identityFingerprint(member)) },
    });
    await this.ctx.dir.refresh();
    // A service that answers a grant as done without applying it is caught by reading the members back.
    const listed = (await this.ctx.api.listVaultMembers<ListedVaultMember & { role?: string }>(vaultId)).members ?? [];
    if (!listed.some((m) => m.userId === member.userId && m.role === role)) {
      await this.ctx.dir.reportAlert({ kind: "grant_ignored", vaultId, itemId: null, detail: `${vaultId}/${member.userId}` });
      throw err("GRANT_IGNORED", "The server did not apply the grant");
    }
    return { userId: member.userId, status: "granted" };
  }

  /** A grant that fails reports its code instead of failing the caller's larger step. */
  async tryGrant(vaultId: string, identity: MemberIdentity | null, role: VaultRole, options: { requireVerified?: boolean } = {}): Promise<GrantResult> {
    if (!identity) return { userId: "", status: "failed", code: "NOT_FOUND" };
    try {
      return await this.grantMember(vaultId, identity, role, options);
    } catch (e) {
      return { userId: identity.userId, status: "failed", code: errorCode(e) };
    }
  }

  /** The pinned identity of a user, as grants take it; null when none is pinned. */
  async pinnedMember(userId: string): Promise<MemberIdentity | null> {
    const pin = await this.ctx.store.getIdentity(userId);
    return pin && pinIdentity(pin) ? { userId, identityVersion: pin.identityVersion, pkX25519: pin.pkX25519, pkEd25519: pin.pkEd25519 } : null;
  }

  /**
   * Takes a member out of the vault's signed membership before the service is asked to delete them: every
   * device, and every later rotation, reads the exclusion from the chain, whatever the service lists afterwards.
   * Gives the entry taken out; none when the manifest no longer names them.
   */
  async excludeMember(vaultId: string, userId: string): Promise<ManifestMember | null> {
    await this.account();
    let v = await this.vault(vaultId);
    // A rotation under way chose its members before: it finishes first, and the exclusion follows it.
    if (v.state === "rotating") {
      await this.rotation.resumeRotation(vaultId);
      v = await this.vault(vaultId);
    }
    const manifest = v.blocked ? null : await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest) throw err("VAULT_BLOCKED", "No verified manifest for this vault");
    const entry = manifest.members.find((m) => m.userId === userId);
    if (!entry) return null;
    if (entry.role === "owner") throw err("ROLE", "The owner cannot be removed");
    if (!administers(v)) throw err("ROLE", "Only admins can rotate");
    this.ctx.requireUnlocked();
    this.ctx.dir.holdExclusion(vaultId, userId);
    try {
      await this.putMembers(v, manifest, manifest.members.filter((m) => m.userId !== userId), `${vaultId}/${userId}`);
    } catch (e) {
      this.ctx.dir.holdExclusion(vaultId, userId, false);
      throw e;
    }
    return entry;
  }

  /** The removal an exclusion prepared was asked of the service: from now on a listing that still names them is its doing. */
  settleExclusion(vaultId: string, userId: string): void {
    this.ctx.dir.holdExclusion(vaultId, userId, false);
  }

  /** Puts back a member an exclusion took out, when the removal it prepared did not happen. */
  async restoreMember(vaultId: string, entry: ManifestMember): Promise<void> {
    this.settleExclusion(vaultId, entry.userId);
    const v = await this.vault(vaultId);
    const manifest = v.blocked ? null : await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest || manifest.members.some((m) => m.userId === entry.userId)) return;
    await this.putMembers(v, manifest, [...manifest.members, entry], `${vaultId}/${entry.userId}`);
  }

  /** The next manifest with these members at the same epoch; read back, since the removal's safety rests on it. */
  private async putMembers(v: VaultRecord, manifest: MembershipManifest, members: ManifestMember[], detail: string): Promise<void> {
    const signed = await this.ctx.dir.signNextManifest(v.vaultId, { keyEpoch: v.keyEpoch, members, policy: manifest.policy });
    await this.ctx.api.request("PUT", `/v1/vaults/${encodeURIComponent(v.vaultId)}/manifest`, { body: manifestFields(signed) });
    await this.ctx.dir.refresh();
    if ((await this.ctx.store.getVault(v.vaultId))?.manifestHash !== signed.manifestHash) {
      await this.ctx.dir.reportAlert({ kind: "removal_ignored", vaultId: v.vaultId, itemId: null, detail });
      throw err("REMOVAL_IGNORED", "The server did not keep the membership change");
    }
  }

  async removeAndRotate(vaultId: string, userId: string): Promise<{ keyEpoch: number }> {
    await this.vault(vaultId);
    const manifest = await this.ctx.dir.verifyManifest(vaultId);
    if (manifest?.members.some((m) => m.userId === userId && m.role === "owner")) throw err("ROLE", "The owner cannot be removed");
    await this.excludeMember(vaultId, userId);
    try {
      await this.ctx.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}/members/${encodeURIComponent(userId)}`);
    } catch (e) {
      if (!isApiError(e, "NOT_FOUND")) throw e;
    } finally {
      this.settleExclusion(vaultId, userId);
    }
    await this.ctx.dir.refresh();
    return this.rotation.rotateKey(vaultId, { removeUserIds: [userId] });
  }

  async manifestMembers(vaultId: string): Promise<ManifestMember[]> {
    return [...(await this.verifiedManifest(vaultId)).members];
  }

  vaultPolicy(vaultId: string): Promise<{ requireVerifiedMembers: boolean }> {
    return this.ctx.dir.policy(vaultId);
  }

  async setVaultPolicy(vaultId: string, policy: { requireVerifiedMembers: boolean }): Promise<{ requireVerifiedMembers: boolean }> {
    const account = await this.account();
    const v = await this.vault(vaultId);
    if (v.vaultId === account.personalVaultId || v.type === "personal") throw err("INVALID_INPUT", "Personal vaults have no sharing policy");
    if (!administers(v)) throw err("ROLE", "Only the vault owner or an admin can change its policy");
    const manifest = v.blocked ? null : await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest) throw err("VAULT_BLOCKED", "No verified manifest for this vault");
    const want = policy.requireVerifiedMembers === true;
    if ((manifest.policy.requireVerifiedMembers === true) === want) return { requireVerifiedMembers: want };
    this.ctx.requireUnlocked();
    const signed = await this.ctx.dir.signNextManifest(vaultId, { keyEpoch: manifest.keyEpoch, members: manifest.members, policy: { requireVerifiedMembers: want } });
    await this.ctx.api.request("PUT", `/v1/vaults/${encodeURIComponent(vaultId)}/manifest`, { body: manifestFields(signed) });
    await this.ctx.dir.refresh();
    return this.ctx.dir.policy(vaultId);
  }

  async membersNeedingVerification(vaultId: string): Promise<MemberIdentity[]> {
    const v = await this.vault(vaultId);
    if (!isShared(v) || !(await this.ctx.dir.policy(vaultId)).requireVerifiedMembers) return [];
    const self = this.ctx.dir.self();
    const out: MemberIdentity[] = [];
    for (const m of (await this.ctx.dir.verifyManifest(vaultId))?.members ?? []) {
      if (m.userId === self) continue;
      const pin = await this.ctx.store.getIdentity(m.userId);
      if (pin && !pin.verified && pinIdentity(pin)) out.push({ userId: pin.userId, identityVersion: pin.identityVersion, pkX25519: pin.pkX25519, pkEd25519: pin.pkEd25519 });
    }
    return out;
  }

  markIdentityVerified(userId: string): Promise<void> {
    return this.ctx.dir.markIdentityVerified(userId);
  }

  // ---- signatures ----

  /** The codes key each signer is pinned at (this user: the account's own). */
  private async signerKeys(userId: string): Promise<VersionedSignerKey[]> {
    if (userId === this.ctx.dir.self()) {
      const account = await this.ctx.store.getAccount();
      const key = await this.ctx.dir.authorKey(userId);
      return key && account ? [{ ed25519: key, identityVersion: account.identityVersion, verified: true }] : [];
    }
    const pin = await this.ctx.store.getIdentity(userId);
    const pub = pin ? pinIdentity(pin) : null;
    return pin && pub ? [{ ed25519: pub.ed25519PublicKey, identityVersion: pin.identityVersion, verified: pin.verified }] : [];
  }

  /** How the signature of a record's effective version stands; an invalid one is reported once. */
  async itemSignature(ref: ItemRef): Promise<SignatureVerdict | null> {
    const e = await this.ctx.engine.effectiveItem(ref.vaultId, ref.itemId);
    const account = await this.ctx.store.getAccount();
    if (!e || !account) return null;
    const keys = await gatherSignerKeys(attestationAuthors(e.sig), (id) => this.signerKeys(id));
    let role: (keyEpoch: number, userId: string) => RoleAnswer;
    if (ref.vaultId === account.personalVaultId) role = personalVaultRole(account.userId);
    else {
      const manifest = await this.ctx.dir.verifyManifest(ref.vaultId);
      const roster = manifest ? await rosterAt(this.ctx.store, ref.vaultId, manifest) : null;
      role = (keyEpoch, userId) => (manifest && roster ? roleAtEpoch(roster, manifest, keyEpoch, userId) : "unknown");
    }
    const verdict = classifyItemSignature({
      ctx: { space: "codes", vaultId: ref.vaultId, itemId: ref.itemId, version: e.version, keyEpoch: e.keyEpoch, blob: e.blob },
      sig: e.sig,
      signedSeen: (await signedVersions(this.ctx.store, ref.vaultId))[ref.itemId] ?? null,
      selfId: account.userId,
      key: signerKeyReader(keys),
      role,
    });
    const alert = itemSignatureAlert(verdict, e.version);
    if (alert) await this.ctx.dir.reportAlert({ kind: alert.kind, vaultId: ref.vaultId, itemId: ref.itemId, detail: alert.detail });
    return verdict;
  }

  /** Signs, as an admin, every accepted record written before records were signed. */
  async signAll(vaultId: string): Promise<{ signed: number; skipped: number; failed: number }> {
    const v = await this.vault(vaultId);
    if (v.blocked) throw err("VAULT_BLOCKED", "Vault blocked after an integrity failure");
    if (!administers(v)) throw err("ROLE", "Only the vault owner or an admin can sign everything");
    await this.ctx.engine.syncVault(vaultId);
    const out = { signed: 0, skipped: 0, failed: 0 };
    for (const e of await this.ctx.engine.effectiveItems(vaultId)) {
      if (e.deleted || !e.verified || e.pending) continue;
      const verdict = await this.itemSignature({ vaultId, itemId: e.itemId });
      if (verdict?.state !== "legacy" && verdict?.state !== "unsigned") continue;
      if (!this.ctx.decodeEffective(e)) continue;
      const sig = this.ctx.dir.signRecord({ space: "codes", vaultId, itemId: e.itemId, version: e.version, keyEpoch: e.keyEpoch, blob: e.blob }, { reason: "resign" });
      if (!sig) throw err("LOCKED", "Session is locked");
      try {
        await this.ctx.api.putItemSignature(vaultId, e.itemId, { version: e.version, sig });
      } catch (x) {
        if (isApiError(x, "VERSION_CONFLICT") || isApiError(x, "SIGNATURE_EXISTS")) out.skipped++;
        else out.failed++;
        continue;
      }
      const stored = await this.ctx.store.getItem(vaultId, e.itemId);
      if (stored) await this.ctx.store.putItems([{ ...stored, sig } as typeof stored]);
      await rememberSignedVersions(this.ctx.store, vaultId, [{ itemId: e.itemId, version: e.version, sig }]);
      out.signed++;
    }
    return out;
  }
}
