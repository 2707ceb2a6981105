import { ApiError, SdkError, isSdkError } from "../api/errors";
import {
  BlobPurpose,
  CryptoError,
  base64urlDecode,
  base64urlEncode,
  boxVaultKey,
  derivesOffThread,
  disposeIdentity,
  isVaultRole,
  manifestHash,
  memzero,
  nextManifestSeq,
  openVaultKeyBox,
  parseMembershipManifest,
  peekBlobPurpose,
  signItem,
  signMembershipManifest,
  unwrapIdentity,
  unwrapVaultKey,
  utf8Decode,
  verifyManifestAtLeast,
  verifyManifestChain,
  wrapVaultKey,

  type Identity,
  type ItemAttestation,
  type ItemSignature,
  type ItemSignatureContext,
  type ItemSignatureReason,
  type ManifestFields,
  type MembershipManifest,
  type SignedManifest,
  type VaultRole,
} from "../crypto";
import type { SessionCore } from "../session/core";
import { vaultKeyId } from "../session/core";
import type { PreparedUnlock, UnlockDirectory, UnlockResult, VaultKeyFailure } from "../session/session";
import { AsyncLock } from "../sync/single_flight";
import { acceptVaultManifest, type ListedMember, type ManifestTrust } from "../trust/manifest_acceptance";
import { memberNotVerified } from "../trust/sharing";
import { KV, itemSigRosterKey, itemSigSignedKey, rotationMembersKey } from "./keys";
import type { LocalStore } from "./local_store";
import type { AccountRecord, AlertRecord, PendingKey, PinnedIdentity, VaultRecord } from "./records";

/** A member as the service lists it beside a vault; keys come along when the service has them. */
export interface ListedVaultMember extends ListedMember {
  pkX25519?: string;
  pkEd25519?: string;
}

/** One vault of GET /v1/vaults. */
export interface ListedVault {
  vaultId: string;
  type: string;
  role: string;
  keyEpoch: number;
  state?: string | null;
  wrappedVaultKey: string;
  wrappedBy: string;
  pendingKey?: PendingKey | null;
  manifest?: string | null;
  manifestSig?: string | null;
  nameBlob?: string | null;
  orgId?: string | null;
  rotationRequired?: boolean;
  safeForTravel?: boolean;
  members?: ListedVaultMember[];
}

export interface VaultList {
  vaults: ListedVault[];
  travelMode?: unknown;
}

export type AlertInput = Omit<AlertRecord, "id" | "at">;

/** The trust service, when it exists; without it pins live in the store's `identities`. */
export interface DirectoryTrust {
  pinnedEd25519(userId: string): Promise<Uint8Array | null | undefined>;
  observeMembers(members: readonly ListedVaultMember[], context: "vault_member"): Promise<void>;
  isVerified(userId: string): Promise<boolean>;
  markVerified?(userId: string): Promise<void>;
}

export interface VaultDirectoryOptions {
  store: LocalStore;
  listVaults: () => Promise<VaultList>;
  /** Stores and announces an alert (the client's alert raising). */
  raiseAlert: (alert: AlertInput) => Promise<unknown>;
  now?: () => number;
}

export interface DirectoryPrepared extends PreparedUnlock {
  account: AccountRecord;
  vaults: VaultRecord[];
  senders: Map<string, PinnedIdentity>;
}

export interface RefreshResult {
  vaults: VaultRecord[];
  removed: string[];
  installed: string[];
}

const blocked = (reason: string) => new SdkError("VAULT_BLOCKED", reason);

function failureCode(e: unknown): string {
  if (isSdkError(e, "VAULT_BLOCKED")) return e.message;
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
}

/**
 * The personal vault's key did not open. The identity opened with the same wrap key, so the
 * password was right: the failure is the listing's, and must not count as a wrong password.
 */
function personalKeyFailure(e: unknown): unknown {
  if (!(e instanceof CryptoError)) return e;
  return new SdkError("VAULT_KEY_INVALID", `Personal vault key does not open (${e.code})`, { cause: e });
}

const isNetwork = (e: unknown) => isSdkError(e, "NETWORK") || (e instanceof ApiError && (e.status >= 500 || e.status === 429));

function decodeManifestText(b64: string): string {
  return utf8Decode(base64urlDecode(b64));
}

/** Turns the service's vault list into local records and opens vault keys for the session. */
export class VaultDirectory implements UnlockDirectory {
  lock: SessionCore | null = null;
  trust: DirectoryTrust | null = null;
  onPersonalReady: (() => unknown) | null = null;
  onTravelState: ((travelMode: boolean) => unknown) | null = null;

  private selfId: string | null = null;
  /** Members this device took out of a signed membership whose removal the service has not been asked for yet. */
  private readonly excluding = new Set<string>();
  private readonly alerting = new AsyncLock();
  private readonly store: LocalStore;
  private readonly now: () => number;

  constructor(private readonly options: VaultDirectoryOptions) {
    this.store = options.store;
    this.now = options.now ?? Date.now;
  }

  setSelf(userId: string | null): void {
    this.selfId = userId;
  }

  self(): string | null {
    return this.selfId;
  }

  isUnlocked(): boolean {
    return this.lock?.isUnlocked() === true;
  }

  identity(): Identity {
    if (!this.lock) throw new CryptoError("LOCKED", "session is locked");
    return this.lock.getIdentity();
  }

  vaultKey(vaultId: string, keyEpoch: number): Uint8Array | null {
    if (!this.lock) throw new CryptoError("LOCKED", "session is locked");
    return this.lock.getVaultKey(vaultId, keyEpoch);
  }

  /** Keeps a vault key this device made (a new vault, a new epoch) for the session. */
  holdVaultKey(vaultId: string, keyEpoch: number, key: Uint8Array): void {
    if (!this.lock) throw new CryptoError("LOCKED", "session is locked");
    this.lock.setVaultKey(vaultId, keyEpoch, key);
  }

  /** The vault key of an epoch wrapped for this user alone, as the service keeps the owner's copy. */
  wrapKeyForSelf(vaultId: string, keyEpoch: number, given?: Uint8Array): string {
    const key = given ?? this.vaultKey(vaultId, keyEpoch);
    if (!key) throw new SdkError("VAULT_NOT_FOUND", "No key for this vault epoch");
    return base64urlEncode(wrapVaultKey(this.lock!.getWrapKey(), key, { userId: this.requireSelf(), vaultId, keyEpoch }));
  }

  /** The epoch new records are written under: the pending one during a rotation this device holds. */
  writeEpoch(vault: VaultRecord): number {
    const pending = vault.pendingKey;
    if (vault.state === "rotating" && pending && this.isUnlocked() && this.lock!.getVaultKey(vault.vaultId, pending.keyEpoch)) {
      return pending.keyEpoch;
    }
    return vault.keyEpoch;
  }

  // ---- unlock ----

  async prepareUnlock(): Promise<DirectoryPrepared> {
    // Both read at once: each read is a round trip to the browser's storage process.
    const [account, vaults] = await Promise.all([this.store.getAccount(), this.store.listVaults()]);
    if (!account) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
    // The codes list opens them as soon as the keys are there. Read while the key is derived
    // elsewhere; on this thread the reads would only hold up the unlock.
    if (derivesOffThread()) this.store.readItemsAhead(vaults.filter((v) => !v.blocked).map((v) => v.vaultId));
    const senders = new Map<string, PinnedIdentity>();
    for (const v of vaults) {
      for (const by of [v.wrappedBy, v.pendingKey?.wrappedBy]) {
        if (!by || by === account.userId || senders.has(by)) continue;
        const pin = await this.store.getIdentity(by);
        if (pin) senders.set(by, pin);
      }
    }
    return { account, vaults, senders };
  }

  async unlockKeys(preparedIn: PreparedUnlock, wrapKey: Uint8Array): Promise<UnlockResult> {
    const prepared = preparedIn as DirectoryPrepared;
    const { account } = prepared;
    const identity = unwrapIdentity(wrapKey, base64urlDecode(account.wrappedIdentity), account.userId, account.identityVersion);
    const vaultKeys = new Map<string, Uint8Array>();
    const failures: VaultKeyFailure[] = [];
    try {
      for (const vault of prepared.vaults) {
        if (vault.blocked) continue;
        try {
          const opened = this.openVaultKeys(vault, account, identity, wrapKey, prepared.senders);
          for (const [id, key] of opened) vaultKeys.set(id, key);
        } catch (e) {
          if (vault.vaultId === account.personalVaultId) throw personalKeyFailure(e);
          failures.push({ vaultId: vault.vaultId, code: failureCode(e) });
        }
      }
    } catch (e) {
      disposeIdentity(identity);
      for (const key of vaultKeys.values()) memzero(key);
      throw e;
    }
    return { identity, vaultKeys, failures };
  }

  private openVaultKeys(
    vault: VaultRecord,
    account: AccountRecord,
    identity: Identity,
    wrapKey: Uint8Array,
    senders: ReadonlyMap<string, PinnedIdentity>,
  ): Map<string, Uint8Array> {
    const out = new Map<string, Uint8Array>();
    const places: PendingKey[] = [{ keyEpoch: vault.keyEpoch, wrappedVaultKey: vault.wrappedVaultKey, wrappedBy: vault.wrappedBy }];
    if (vault.pendingKey) places.push(vault.pendingKey);
    try {
      for (const p of places) {
        out.set(vaultKeyId(vault.vaultId, p.keyEpoch), this.openOne(vault.vaultId, p, account, identity, wrapKey, senders));
      }
    } catch (e) {
      for (const key of out.values()) memzero(key);
      throw e;
    }
    return out;
  }

  private openOne(
    vaultId: string,
    p: PendingKey,
    account: AccountRecord,
    identity: Identity,
    wrapKey: Uint8Array,
    senders: ReadonlyMap<string, PinnedIdentity>,
  ): Uint8Array {
    const blob = base64urlDecode(p.wrappedVaultKey);
    const purpose = peekBlobPurpose(blob);
    if (purpose === BlobPurpose.WrappedSymmetricKey) {
      if (p.wrappedBy !== account.userId) throw blocked("WRAPPED_BY_MISMATCH");
      return unwrapVaultKey(wrapKey, blob, { userId: account.userId, vaultId, keyEpoch: p.keyEpoch });
    }
    if (purpose === BlobPurpose.AuthBox) {
      if (blob.length <= 64) throw new CryptoError("INVALID_INPUT", "vault key box too short");
      let sender: { userId: string; x25519PublicKey: Uint8Array; ed25519PublicKey: Uint8Array };
      if (p.wrappedBy === account.userId) {
        sender = { userId: account.userId, x25519PublicKey: identity.x25519PublicKey, ed25519PublicKey: identity.ed25519PublicKey };
      } else {
        const pin = senders.get(p.wrappedBy);
        if (!pin) throw blocked("UNKNOWN_SENDER");
        sender = { userId: pin.userId, x25519PublicKey: base64urlDecode(pin.pkX25519), ed25519PublicKey: base64urlDecode(pin.pkEd25519) };
      }
      const box = blob.subarray(0, blob.length - 64);
      const signature = blob.subarray(blob.length - 64);
      return openVaultKeyBox(identity, account.userId, sender, box, signature, { vaultId, keyEpoch: p.keyEpoch });
    }
    throw blocked("WRONG_PURPOSE");
  }

  /** Opens and keeps the keys of one stored vault while unlocked. */
  async install(vault: VaultRecord): Promise<boolean> {
    if (!this.isUnlocked() || vault.blocked) return false;
    const core = this.lock!;
    const account = await this.store.getAccount();
    if (!account) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
    const senders = new Map<string, PinnedIdentity>();
    for (const by of [vault.wrappedBy, vault.pendingKey?.wrappedBy]) {
      if (!by || by === account.userId) continue;
      const pin = await this.store.getIdentity(by);
      if (pin) senders.set(by, pin);
    }
    const keys = this.openVaultKeys(vault, account, core.getIdentity(), core.getWrapKey(), senders);
    for (const [id, key] of keys) {
      const epoch = Number(id.slice(id.lastIndexOf("#") + 1));
      core.setVaultKey(vault.vaultId, epoch, key);
    }
    return true;
  }

  // ---- refresh ----

  async refresh(): Promise<RefreshResult> {
    const account = await this.store.getAccount();
    if (!account) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
    const list = await this.options.listVaults();
    const travelMode = list.travelMode === true;
    const personalId = account.personalVaultId;
    const listed = [...(list.vaults ?? [])].sort((a, b) => Number(b.vaultId === personalId) - Number(a.vaultId === personalId));
    const local = new Map((await this.store.listVaults()).map((v) => [v.vaultId, v] as const));
    const vaults: VaultRecord[] = [];
    const installed: string[] = [];
    const seen = new Set<string>();
    let personalSeen = false;

    for (const entry of listed) {
      seen.add(entry.vaultId);
      // Read again: the personal vault's step before may have dropped a vault's accepted manifest.
      const record = await this.merge(entry, (await this.store.getVault(entry.vaultId)) ?? null, account);
      await this.store.putVault(record);
      vaults.push(record);
      if (this.isUnlocked() && !record.blocked && !this.holdsKeys(record)) {
        try {
          if (await this.install(record)) installed.push(record.vaultId);
        } catch (e) {
          await this.reportAlert({ kind: "vault_key_invalid", vaultId: record.vaultId, itemId: null, detail: failureCode(e) });
        }
      }
      if (entry.vaultId === personalId) {
        personalSeen = true;
        await this.personalReady();
      }
    }
    if (!personalSeen && !travelMode && local.has(personalId)) {
      // The service may be wrong or hostile; the user's own vault is never dropped on its word.
      seen.add(personalId);
      vaults.unshift(local.get(personalId)!);
      await this.reportAlert({ kind: "vault_missing", vaultId: personalId, itemId: null, detail: "personal vault not listed" });
    }
    const removed: string[] = [];
    for (const id of local.keys()) {
      if (seen.has(id)) continue;
      if (id === personalId && !travelMode) continue;
      await this.purgeVault(id, travelMode);
      removed.push(id);
    }
    try {
      await this.onTravelState?.(travelMode);
    } catch {
      /* ignored */
    }
    return { vaults, removed, installed };
  }

  private holdsKeys(vault: VaultRecord): boolean {
    const core = this.lock!;
    const epochs = [vault.keyEpoch, ...(vault.pendingKey ? [vault.pendingKey.keyEpoch] : [])];
    return epochs.every((e) => core.getVaultKey(vault.vaultId, e) !== null);
  }

  private async personalReady(): Promise<void> {
    try {
      await this.onPersonalReady?.();
    } catch {
      /* ignored */
    }
  }

  private async merge(entry: ListedVault, local: VaultRecord | null, account: AccountRecord): Promise<VaultRecord> {
    if (local && entry.keyEpoch < local.keyEpoch) {
      await this.reportAlert({ kind: "epoch_regression", vaultId: entry.vaultId, itemId: null, detail: `${local.keyEpoch}->${entry.keyEpoch}` });
      return local;
    }
    const personal = entry.vaultId === account.personalVaultId;
    const record: VaultRecord = {
      vaultId: entry.vaultId,
      type: entry.type,
      // An unknown role grants nothing more than reading.
      role: (isVaultRole(entry.role) ? entry.role : "viewer") as VaultRole,
      keyEpoch: entry.keyEpoch,
      state: entry.state ?? null,
      wrappedVaultKey: entry.wrappedVaultKey,
      wrappedBy: entry.wrappedBy,
      pendingKey: entry.pendingKey ?? null,
      manifest: entry.manifest ?? null,
      manifestSig: entry.manifestSig ?? null,
      manifestHash: local?.manifestHash ?? null,
      nameBlob: entry.nameBlob ?? null,
      orgId: entry.orgId ?? null,
      rotationRequired: entry.rotationRequired === true,
      safeForTravel: entry.safeForTravel === true,
      cursor: local?.cursor ?? null,
      lastSeq: local?.lastSeq ?? 0,
      lastSyncAt: local?.lastSyncAt ?? null,
      blocked: null,
    };
    if (!record.manifest || !record.manifestSig) {
      // A shared vault verified before cannot lose its manifest on the service's word: that would drop
      // its members' check and its sharing policy. The verified manifest stays and the vault waits.
      if (!personal && local?.manifest && local.manifestSig && local.manifestHash) {
        await this.reportAlert({ kind: "manifest_invalid", vaultId: record.vaultId, itemId: null, detail: "MANIFEST_MISSING" });
        return { ...record, manifest: local.manifest, manifestSig: local.manifestSig, blocked: "manifest" };
      }
      return record;
    }

    const imported = (await this.store.getKv(KV.trustImported)) === true;
    if (!personal && record.manifestHash === null && !this.isUnlocked() && !imported) {
      return { ...record, blocked: "pending_trust" };
    }
    let text: string;
    try {
      text = decodeManifestText(record.manifest);
    } catch {
      await this.reportAlert({ kind: "manifest_invalid", vaultId: record.vaultId, itemId: null, detail: "MANIFEST_REFUSED" });
      return { ...record, blocked: "manifest" };
    }
    let anchor: { manifest: string; parsed: MembershipManifest } | null = null;
    if (local?.manifest && local.manifestHash) {
      try {
        const prev = decodeManifestText(local.manifest);
        if (manifestHash(prev) === local.manifestHash) anchor = { manifest: prev, parsed: parseMembershipManifest(prev) };
      } catch {
        anchor = null;
      }
    }
    let acceptance;
    try {
      acceptance = await acceptVaultManifest(
        {
          vaultId: record.vaultId,
          personal,
          readerId: account.userId,
          readerEd25519PublicKey: base64urlDecode(account.pkEd25519),
          manifest: text,
          manifestSig: base64urlDecode(record.manifestSig),
          listedMembers: entry.members ?? [],
          accepted: anchor,
        },
        this.manifestTrust(),
      );
    } catch (e) {
      if (isNetwork(e)) return local ?? { ...record, blocked: "pending_trust" };
      await this.reportAlert({ kind: "manifest_invalid", vaultId: record.vaultId, itemId: null, detail: failureCode(e) });
      return { ...record, blocked: "manifest" };
    }
    for (const a of acceptance.alerts) {
      if (a.kind === "unsigned_member" && a.userId !== undefined && this.excluding.has(`${record.vaultId}/${a.userId}`)) continue;
      await this.reportAlert({ kind: a.kind, vaultId: record.vaultId, itemId: null, detail: a.detail });
    }
    if (acceptance.status === "blocked") {
      await this.reportAlert({ kind: "manifest_invalid", vaultId: record.vaultId, itemId: null, detail: acceptance.block });
      return { ...record, blocked: "manifest" };
    }
    return { ...record, manifestHash: acceptance.manifestHash };
  }

  private manifestTrust(): ManifestTrust {
    return {
      pinnedEd25519: async (userId) => {
        if (this.trust) return this.trust.pinnedEd25519(userId);
        const pin = await this.store.getIdentity(userId);
        return pin ? base64urlDecode(pin.pkEd25519) : null;
      },
      pinMembers: (members) => this.pinMembers(members),
    };
  }

  /** Observes the other members; without a trust service, pins what is new and flags what changed. */
  async pinMembers(members: readonly ListedVaultMember[]): Promise<void> {
    const others = members.filter((m) => m.userId !== this.selfId);
    if (this.trust) {
      await this.trust.observeMembers(others, "vault_member");
      return;
    }
    for (const m of others) {
      const pin = await this.store.getIdentity(m.userId);
      if (!pin) {
        if (!m.pkX25519 || !m.pkEd25519) continue;
        await this.store.putIdentity({
          userId: m.userId,
          identityVersion: m.identityVersion,
          pkX25519: m.pkX25519,
          pkEd25519: m.pkEd25519,
          verified: false,
          verifiedAt: null,
          method: "tofu",
          contexts: ["vault_member"],
          pinnedAt: this.now(),
        });
      } else if (pin.identityVersion !== m.identityVersion || (m.pkEd25519 !== undefined && m.pkEd25519 !== pin.pkEd25519)) {
        // The pin stays as it was: a changed key is for the user to confirm, not for the service to swap.
        await this.reportAlert({
          kind: "identity_changed",
          vaultId: null,
          itemId: null,
          detail: `identityVersion ${pin.identityVersion}->${m.identityVersion}`,
        });
      }
    }
  }

  /** Marks a member as excluded here and not yet removed by the service; `release` ends it once the removal was asked. */
  holdExclusion(vaultId: string, userId: string, held = true): void {
    if (held) this.excluding.add(`${vaultId}/${userId}`);
    else this.excluding.delete(`${vaultId}/${userId}`);
  }

  /** Re-checks a stored vault's listed members against its verified manifest. */
  async checkVaultMembers(vaultId: string, members: readonly ListedVaultMember[]): Promise<string[]> {
    const parsed = await this.verifiedManifest(vaultId);
    if (!parsed) return [];
    await this.pinMembers(members);
    const unsigned = members.filter((l) => !parsed.members.some((m) => m.userId === l.userId && m.identityVersion === l.identityVersion));
    for (const m of unsigned) {
      // Still listed between this device's exclusion and the removal it prepares: not the service's doing.
      if (this.excluding.has(`${vaultId}/${m.userId}`)) continue;
      await this.reportAlert({ kind: "unsigned_member", vaultId, itemId: null, detail: "member not in signed manifest" });
    }
    return unsigned.map((m) => m.userId);
  }

  async verifyManifest(vaultId: string): Promise<MembershipManifest | null> {
    return this.verifiedManifest(vaultId);
  }

  private async verifiedManifest(vaultId: string): Promise<MembershipManifest | null> {
    const v = await this.store.getVault(vaultId);
    if (!v?.manifest || !v.manifestHash) return null;
    try {
      const text = decodeManifestText(v.manifest);
      return manifestHash(text) === v.manifestHash ? parseMembershipManifest(text) : null;
    } catch {
      return null;
    }
  }

  // ---- purge ----

  private forgetKeys(v: VaultRecord | null, vaultId: string): void {
    const highest = Math.max(v?.keyEpoch ?? 0, v?.pendingKey?.keyEpoch ?? 0);
    if (this.isUnlocked()) for (let e = 1; e <= highest; e++) this.lock!.deleteVaultKey(vaultId, e);
  }

  /**
   * The pins of these users were replaced: every shared vault whose key they boxed or whose
   * manifest they signed loses its keys and its accepted manifest, to be checked again with the
   * new pins. Gives the vaults affected.
   */
  async forgetTrustIn(userIds: readonly string[]): Promise<string[]> {
    const account = await this.store.getAccount();
    const affected: string[] = [];
    if (!account || userIds.length === 0) return affected;
    for (const v of await this.store.listVaults()) {
      if (v.vaultId === account.personalVaultId) continue;
      let signer: string | null = null;
      try {
        signer = v.manifest ? parseMembershipManifest(decodeManifestText(v.manifest)).signedBy : null;
      } catch {
        signer = null;
      }
      const involved = [v.wrappedBy, v.pendingKey?.wrappedBy, signer].some((id) => id && userIds.includes(id));
      if (!involved) continue;
      this.forgetKeys(v, v.vaultId);
      await this.store.putVault({ ...v, manifestHash: null });
      affected.push(v.vaultId);
    }
    return affected;
  }

  async purgeVault(vaultId: string, travelMode = false): Promise<void> {
    this.forgetKeys(await this.store.getVault(vaultId), vaultId);
    await this.store.deleteVault(vaultId);
    for (const c of await this.store.listConflicts()) if (c.vaultId === vaultId) await this.store.deleteConflict(c.id);
    await this.store.deleteKv(itemSigSignedKey(vaultId));
    await this.store.deleteKv(itemSigRosterKey(vaultId));
    await this.store.deleteKv(rotationMembersKey(vaultId));
    if (travelMode) for (const a of await this.store.listAlerts()) if (a.vaultId === vaultId) await this.store.deleteAlert(a.id);
  }

  // ---- sharing ----

  async policy(vaultId: string): Promise<{ requireVerifiedMembers: boolean }> {
    const parsed = await this.verifiedManifest(vaultId);
    return { requireVerifiedMembers: parsed?.policy.requireVerifiedMembers === true };
  }

  async isVerified(userId: string): Promise<boolean> {
    if (this.trust) return this.trust.isVerified(userId);
    return (await this.store.getIdentity(userId))?.verified === true;
  }

  async markIdentityVerified(userId: string): Promise<void> {
    if (this.trust?.markVerified) {
      await this.trust.markVerified(userId);
      return;
    }
    const pin = await this.store.getIdentity(userId);
    if (pin && !pin.verified) await this.store.putIdentity({ ...pin, verified: true, verifiedAt: new Date(this.now()).toISOString(), method: "numeric" });
  }

  async unverifiedRecipients(vaultId: string, userIds?: readonly string[]): Promise<string[]> {
    if (!(await this.policy(vaultId)).requireVerifiedMembers) return [];
    const parsed = await this.verifiedManifest(vaultId);
    const ids = userIds ?? parsed?.members.map((m) => m.userId) ?? [];
    const out: string[] = [];
    for (const id of ids) if (id !== this.selfId && !(await this.isVerified(id))) out.push(id);
    return out;
  }

  async assertShareable(vaultId: string, userIds?: readonly string[]): Promise<void> {
    const ids = await this.unverifiedRecipients(vaultId, userIds);
    if (ids.length > 0) throw memberNotVerified(ids);
  }

  /** The vault key of an epoch boxed for a member and signed by this user, as one wrapped-key text. */
  wrapKeyForMember(vaultId: string, keyEpoch: number, member: { userId: string; x25519PublicKey: Uint8Array }): string {
    const key = this.vaultKey(vaultId, keyEpoch);
    if (!key) throw new SdkError("VAULT_NOT_FOUND", "No key for this vault epoch");
    const self = this.requireSelf();
    const box = boxVaultKey(this.identity(), member, key, { senderUserId: self, vaultId, keyEpoch });
    const joined = new Uint8Array(box.wrappedVaultKey.length + box.signature.length);
    joined.set(box.wrappedVaultKey, 0);
    joined.set(box.signature, box.wrappedVaultKey.length);
    return base64urlEncode(joined);
  }

  /** The Ed25519 key that signs a user's records: this user's own, or the pinned one. */
  async authorKey(userId: string): Promise<Uint8Array | null> {
    if (userId === this.selfId && this.isUnlocked()) return this.identity().ed25519PublicKey;
    const account = await this.store.getAccount();
    if (account && account.userId === userId) return base64urlDecode(account.pkEd25519);
    if (this.trust) return (await this.trust.pinnedEd25519(userId)) ?? null;
    const pin = await this.store.getIdentity(userId);
    return pin ? base64urlDecode(pin.pkEd25519) : null;
  }

  // ---- alerts and signatures ----

  /** Stores an alert unless the same one is stored already. */
  reportAlert(alert: AlertInput): Promise<boolean> {
    // One report at a time: two readers that meet the same fault at once store it once.
    return this.alerting.run(async () => {
      const stored = await this.store.listAlerts();
      const dup = stored.some((a) => a.kind === alert.kind && a.vaultId === alert.vaultId && a.itemId === alert.itemId && a.detail === alert.detail);
      if (dup) return false;
      await this.options.raiseAlert(alert);
      return true;
    });
  }

  signRecord(ctx: ItemSignatureContext, options: { reason?: ItemSignatureReason; signedAt?: string; prev?: ItemSignature } = {}): ItemAttestation | null {
    if (!this.isUnlocked() || !this.selfId) return null;
    const identity = this.identity();
    return signItem(
      identity,
      ctx,
      { authorId: this.selfId, identityVersion: identity.identityVersion, signedAt: options.signedAt ?? new Date(this.now()).toISOString() },
      { reason: options.reason ?? "write", ...(options.prev ? { prev: options.prev } : {}) },
    );
  }

  /**
   * The manifest a rotation under way was started with, checked like one the service delivers: signed by an
   * admin it names, and a successor of the accepted manifest (directly or, newer, after a gap). Whoever resumes
   * the rotation gives the new key to no one it does not name, whatever the service lists.
   */
  async verifyRotationManifest(vaultId: string, manifestB64: unknown, sigB64: unknown, keyEpoch: number): Promise<{ text: string; parsed: MembershipManifest }> {
    const accepted = await this.acceptedManifest(vaultId);
    if (!accepted) throw blocked("No verified manifest for this vault");
    const refuse = async (code: string, message: string): Promise<never> => {
      await this.reportAlert({ kind: "manifest_invalid", vaultId, itemId: null, detail: `rotation: ${code}` });
      throw new SdkError(code, message);
    };
    if (typeof manifestB64 !== "string" || typeof sigB64 !== "string") return refuse("MANIFEST_UNVERIFIED", "The rotation under way has no signed member list");
    let text: string;
    let sig: Uint8Array;
    let parsed: MembershipManifest;
    try {
      text = decodeManifestText(manifestB64);
      sig = base64urlDecode(sigB64);
      parsed = parseMembershipManifest(text);
    } catch {
      return refuse("MANIFEST_INVALID", "The rotation's member list does not parse");
    }
    if (parsed.vaultId !== vaultId || parsed.keyEpoch !== keyEpoch) return refuse("MANIFEST_INVALID", "The rotation's member list is for another vault or epoch");
    const key = await this.authorKey(parsed.signedBy);
    if (!key) return refuse("MANIFEST_UNVERIFIED", "The rotation's member list has an unknown signer");
    const input = { manifest: text, manifestSig: sig, signerEd25519PublicKey: key };
    try {
      if (parsed.prevManifestHash === manifestHash(accepted.text)) verifyManifestChain({ ...input, previous: { manifest: accepted.text, parsed: accepted.parsed } });
      else {
        verifyManifestAtLeast({ ...input, atLeast: { keyEpoch: accepted.parsed.keyEpoch, vaultKind: accepted.parsed.vaultKind, seq: accepted.parsed.seq } });
        if (!(parsed.seq > accepted.parsed.seq)) throw new CryptoError("MANIFEST_REPLAYED", "manifest seq is not newer than the accepted one");
      }
    } catch (e) {
      return refuse(failureCode(e), "The rotation's member list does not verify");
    }
    return { text, parsed };
  }

  private async acceptedManifest(vaultId: string): Promise<{ text: string; parsed: MembershipManifest } | null> {
    const v = await this.store.getVault(vaultId);
    if (!v?.manifest || !v.manifestHash || v.blocked) return null;
    try {
      const text = decodeManifestText(v.manifest);
      return manifestHash(text) === v.manifestHash ? { text, parsed: parseMembershipManifest(text) } : null;
    } catch {
      return null;
    }
  }

  /**
   * The next manifest of a vault: sequence one above the stored one, chained to it; or, given `after` (a newer
   * manifest this device verified, such as a rotation's), chained to that one.
   */
  async signNextManifest(vaultId: string, fields: Omit<ManifestFields, "vaultId" | "signedBy" | "prevManifestHash" | "seq">, options: { after?: string } = {}): Promise<SignedManifest> {
    const v = await this.store.getVault(vaultId);
    let prevText: string | null = options.after ?? null;
    if (prevText === null && v?.manifest) prevText = decodeManifestText(v.manifest);
    const seq = prevText ? nextManifestSeq(prevText) : 1;
    return signMembershipManifest(this.identity(), {
      ...fields,
      vaultId,
      signedBy: this.requireSelf(),
      prevManifestHash: prevText ? manifestHash(prevText) : null,
      seq,
    });
  }

  private requireSelf(): string {
    if (!this.selfId) throw new SdkError("NOT_SIGNED_IN", "Not signed in");
    return this.selfId;
  }
}

