// Which keys belong to whom: pins on first sight, alarms when keys change, verification by
// safety number, and the pins kept in step across the account's devices through the personal vault.
import { SdkError } from "../api/errors";
import { decodeRecord } from "../codes/record_codec";
import { base64urlDecode, base64urlEncode, verifyRecoveryManifest, type PublicIdentity } from "../crypto";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import { sortedContexts } from "../store/pinned_identity";
import type { AlertInput, DirectoryTrust, ListedVaultMember, VaultDirectory } from "../store/vault_directory";
import type { TrustedRecordCodec } from "../sync/engine";
import type { EffectiveItem } from "../sync/types";
import {
  mergePins,
  pinIdentity,
  pinsEqual,
  readTrustedIdentityRecord,
  sameKeys,
  TRUST_RECORD_PREFIX,
  trustedIdentityItemId,
  trustedIdentityRecord,
  type PinContext,
  type PinMethod,
  type TrustPin,
} from "./pins";
import { identityFingerprint, type FingerprintCache } from "./safety_number";
import { memberNotVerified } from "./sharing";

export type TrustState = "unknown" | "verified" | "unverified" | "changed";

export interface TrustStatus {
  state: TrustState;
  changedDetectedAt?: string;
}

export interface ReconcileResult {
  /** Users whose local pin now holds other keys, taken from the account's record. */
  replaced: string[];
  /** Pins that existed only in the account and are now stored here. */
  imported: number;
}

/** What the trust service asks of the sync engine. */
export interface TrustEngine {
  effectiveItem(vaultId: string, itemId: string): Promise<EffectiveItem | null>;
  effectiveItemsWithPrefix(vaultId: string, prefix: string): Promise<EffectiveItem[]>;
  enqueue(vaultId: string, itemId: string, record: Record<string, unknown>, options?: { create?: boolean }): Promise<void>;
  flush(): Promise<unknown>;
  /** How the engine reads and merges pinned-identity records when it meets them in a conflict. */
  trustedRecords: TrustedRecordCodec | null;
}

export interface TrustServiceOptions {
  store: LocalStore;
  directory: VaultDirectory;
  /** Stores and announces an alert (the client's alert raising). */
  raiseAlert: (alert: AlertInput) => Promise<unknown>;
  deviceId: () => Promise<string>;
  now?: () => number;
  fingerprints?: FingerprintCache;
}

const ALERTED_KEPT = 200;

const keyChanged = (message: string) => new SdkError("KEY_CHANGED", message);

function keysOf(identity: PublicIdentity): { pkX25519: string; pkEd25519: string } {
  return { pkX25519: base64urlEncode(identity.x25519PublicKey), pkEd25519: base64urlEncode(identity.ed25519PublicKey) };
}

function holdsKeys(pin: TrustPin, identity: PublicIdentity): boolean {
  const k = keysOf(identity);
  return pin.userId === identity.userId && pin.pkX25519 === k.pkX25519 && pin.pkEd25519 === k.pkEd25519;
}

export class TrustService implements DirectoryTrust {
  private engine: TrustEngine | null = null;
  private readonly store: LocalStore;
  private readonly directory: VaultDirectory;
  private readonly now: () => number;
  private readonly fingerprints: FingerprintCache | undefined;
  // Pins and the kv lists are read, changed and written back: one change at a time.
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly options: TrustServiceOptions) {
    this.store = options.store;
    this.directory = options.directory;
    this.now = options.now ?? Date.now;
    this.fingerprints = options.fingerprints;
  }

  /** From now on pins are written to the personal vault as well. */
  attachEngine(engine: TrustEngine): void {
    this.engine = engine;
    engine.trustedRecords = {
      read: (raw) => readTrustedIdentityRecord(raw, this.fingerprints),
      merge: (local, remote) => {
        const merged = mergePins(local as TrustPin, remote as TrustPin, this.fingerprints);
        if (pinsEqual(merged, remote as TrustPin)) return { equalsRemote: true, body: {} };
        // The engine stamps the writing time and device.
        return { equalsRemote: false, body: trustedIdentityRecord(merged, new Date(this.now()), "", this.fingerprints) };
      },
    };
  }

  private serial<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  private async selfId(): Promise<string | null> {
    return this.directory.self() ?? (await this.store.getAccount())?.userId ?? null;
  }

  // ---- reading ----

  get(userId: string): Promise<TrustPin | null> {
    return this.store.getIdentity(userId);
  }

  async state(identity: PublicIdentity | null | undefined): Promise<TrustState> {
    return (await this.status(identity)).state;
  }

  async status(identity: PublicIdentity | null | undefined): Promise<TrustStatus> {
    if (!identity) return { state: "unknown" };
    const pin = await this.get(identity.userId);
    if (!pin) return { state: "unknown" };
    if (holdsKeys(pin, identity)) return { state: pin.verified ? "verified" : "unverified" };
    return pin.changedDetectedAt ? { state: "changed", changedDetectedAt: pin.changedDetectedAt } : { state: "changed" };
  }

  async imported(): Promise<boolean> {
    return (await this.store.getKv(KV.trustImported)) === true;
  }

  /** This account's own public identity, for the safety number; null while locked. */
  async self(): Promise<PublicIdentity | null> {
    const userId = this.directory.self();
    if (!this.directory.isUnlocked() || !userId) return null;
    const id = this.directory.identity();
    return { userId, identityVersion: id.identityVersion, x25519PublicKey: id.x25519PublicKey, ed25519PublicKey: id.ed25519PublicKey };
  }

  // ---- changing pins ----

  noteChanged(pin: TrustPin): Promise<void> {
    return this.serial(() => this.noteChangedNow(pin));
  }

  private async noteChangedNow(pin: TrustPin): Promise<void> {
    if (pin.changedDetectedAt) return;
    try {
      await this.writeNow({ ...pin, changedDetectedAt: this.iso() }, false);
    } catch {
      /* a missed notice is noticed again at the next sight of the other keys */
    }
  }

  verify(identity: PublicIdentity, how: { method: PinMethod; context: PinContext }): Promise<TrustPin> {
    return this.serial(async () => {
      if (!this.directory.isUnlocked()) throw new SdkError("LOCKED", "Session is locked");
      const old = await this.get(identity.userId);
      const same = old && holdsKeys(old, identity) ? old : null;
      if (old && !same && old.verified && old.identityVersion > identity.identityVersion) {
        throw new SdkError("INVALID_INPUT", "Identity version regression");
      }
      const pin: TrustPin = {
        userId: identity.userId,
        identityVersion: Math.max(same?.identityVersion ?? 0, identity.identityVersion),
        ...keysOf(identity),
        verified: true,
        verifiedAt: this.iso(),
        method: how.method,
        contexts: sortedContexts([...(same?.contexts ?? []), how.context]),
        pinnedAt: same?.pinnedAt ?? this.now(),
      };
      return this.writeNow(pin, true);
    });
  }

  observe(identity: PublicIdentity, context: PinContext, alertKind?: string, vaultId = ""): Promise<TrustState> {
    return this.serial(() => this.observeNow(identity, context, alertKind, vaultId));
  }

  private async observeNow(identity: PublicIdentity, context: PinContext, alertKind?: string, vaultId = ""): Promise<TrustState> {
    if (identity.userId === (await this.selfId())) return "verified";
    const pin = await this.get(identity.userId);
    if (pin && holdsKeys(pin, identity)) {
      if (!pin.contexts.includes(context)) await this.writeNow({ ...pin, contexts: sortedContexts([...pin.contexts, context]) }, false);
      return pin.verified ? "verified" : "unverified";
    }
    if (pin) {
      await this.noteChangedNow(pin);
      if (alertKind) await this.alertOnceNow(identity, alertKind, vaultId);
      return "changed";
    }
    await this.writeNow(
      { userId: identity.userId, identityVersion: identity.identityVersion, ...keysOf(identity), verified: false, verifiedAt: null, method: "tofu", contexts: [context], pinnedAt: this.now() },
      false,
    );
    return "unverified";
  }

  async requireNotChanged(identity: PublicIdentity, context: PinContext, alertKind: string, vaultId = ""): Promise<void> {
    if ((await this.observe(identity, context, alertKind, vaultId)) === "changed") {
      throw keyChanged("The key presented for this user differs from the pinned one; verify it again");
    }
  }

  requireVerified(identity: PublicIdentity, context: PinContext): Promise<TrustPin> {
    return this.serial(async () => {
      const pin = await this.get(identity.userId);
      if (pin && !holdsKeys(pin, identity)) {
        await this.noteChangedNow(pin);
        await this.alertOnceNow(identity, "contact_key_changed", "");
        throw keyChanged("The key presented for this contact differs from the verified one; verify it again");
      }
      if (!pin || !pin.verified) throw new SdkError("CONTACT_NOT_VERIFIED", "This contact has not been verified on this account");
      if (pin.contexts.includes(context)) return pin;
      return this.writeNow({ ...pin, contexts: sortedContexts([...pin.contexts, context]) }, false);
    });
  }

  /**
   * Before a vault key is boxed to members: none may present other keys than pinned, and a vault
   * whose policy asks for it shares only with verified members.
   */
  async requireShareable(members: readonly PublicIdentity[], policy: { requireVerifiedMembers: boolean }, vaultId = ""): Promise<void> {
    const self = await this.selfId();
    const others = members.filter((m) => m.userId !== self);
    for (const m of others) await this.requireNotChanged(m, "vault_member", "identity_changed", vaultId);
    if (!policy.requireVerifiedMembers) return;
    const unverified: string[] = [];
    for (const m of others) if ((await this.get(m.userId))?.verified !== true) unverified.push(m.userId);
    if (unverified.length > 0) throw memberNotVerified(unverified);
  }

  /**
   * The user's own signed recovery manifest names each contact's fingerprint as it was when
   * the user verified them: contacts still holding those keys count as verified here too.
   */
  async anchorFromManifest(
    ownEd25519PublicKey: Uint8Array,
    ownUserId: string,
    manifestText: string,
    signature: Uint8Array,
    contacts: readonly PublicIdentity[],
  ): Promise<string[]> {
    try {
      const manifest = verifyRecoveryManifest(ownEd25519PublicKey, manifestText, signature);
      if (manifest.userId !== ownUserId) return [];
      const verified: string[] = [];
      for (const contact of contacts) {
        const listed = manifest.contacts.find((c) => c.contactId === contact.userId);
        if (!listed || listed.fingerprint !== base64urlEncode(identityFingerprint(contact, this.fingerprints))) continue;
        const pin = await this.get(contact.userId);
        if (pin && (pin.verified || !holdsKeys(pin, contact))) continue;
        await this.verify(contact, { method: "manifest", context: "contact" });
        verified.push(contact.userId);
      }
      return verified;
    } catch {
      return [];
    }
  }

  write(pin: TrustPin, options: { force?: boolean } = {}): Promise<TrustPin> {
    return this.serial(() => this.writeNow(pin, options.force === true));
  }

  /** Stores the pin and, when it can, the account's record of it; gives what was stored. */
  private async writeNow(pin: TrustPin, force: boolean): Promise<TrustPin> {
    const personal = await this.personalVault();
    if (!personal || !this.engine) {
      await this.store.putIdentity(pin);
      await this.addUnsynced(pin.userId);
      return pin;
    }
    const account = await this.accountRecord(personal, pin.userId);
    const record = account.pin;
    const merged = !record ? pin : force && !sameKeys(pin, record) ? pin : mergePins(pin, record, this.fingerprints);
    await this.store.putIdentity(merged);
    if (record && pinsEqual(merged, record)) return merged;
    try {
      const body = trustedIdentityRecord(merged, new Date(this.now()), await this.options.deviceId(), this.fingerprints);
      await this.engine.enqueue(personal, trustedIdentityItemId(pin.userId), body, { create: !account.present });
      void this.engine.flush().catch(() => undefined);
    } catch {
      await this.addUnsynced(pin.userId);
    }
    return merged;
  }

  /** The personal vault while its records can be read and written, else null. */
  private async personalVault(): Promise<string | null> {
    if (!this.directory.isUnlocked()) return null;
    const account = await this.store.getAccount();
    if (!account) return null;
    const vault = await this.store.getVault(account.personalVaultId);
    return vault && !vault.blocked ? vault.vaultId : null;
  }

  private decode(item: EffectiveItem): ReturnType<typeof decodeRecord<TrustPin>> | "unreadable" {
    const key = this.directory.vaultKey(item.vaultId, item.keyEpoch);
    if (!key) return "unreadable";
    try {
      return decodeRecord<TrustPin>(key, { vaultId: item.vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch }, item.blob, {
        readTrustedIdentity: (raw) => readTrustedIdentityRecord(raw, this.fingerprints),
      });
    } catch {
      return "unreadable";
    }
  }

  private async accountRecord(vaultId: string, userId: string): Promise<{ present: boolean; pin: TrustPin | null }> {
    const itemId = trustedIdentityItemId(userId);
    const item = await this.engine!.effectiveItem(vaultId, itemId);
    if (!item || item.deleted) return { present: false, pin: null };
    const rec = this.decode(item);
    return { present: true, pin: rec !== "unreadable" && rec?.kind === "trusted" && rec.pin.userId === userId ? rec.pin : null };
  }

  private async addUnsynced(userId: string): Promise<void> {
    const list = (await this.store.getKv<string[]>(KV.trustUnsynced)) ?? [];
    if (!list.includes(userId)) await this.store.setKv(KV.trustUnsynced, [...list, userId]);
  }

  // ---- the account's records ----

  /** The pins recorded in the personal vault; a record that is not a pin, or sits under another user's id, is reported and skipped. */
  async records(): Promise<TrustPin[]> {
    const personal = await this.personalVault();
    if (!personal || !this.engine) return [];
    const out: TrustPin[] = [];
    for (const item of await this.engine.effectiveItemsWithPrefix(personal, TRUST_RECORD_PREFIX)) {
      if (item.deleted || !item.verified || item.unsupported) continue;
      const rec = this.decode(item);
      // A record of a newer client is kept untouched and read by that client.
      if (rec === null) continue;
      if (rec === "unreadable" || rec.kind !== "trusted" || trustedIdentityItemId(rec.pin.userId) !== item.itemId) {
        const kind = rec === "unreadable" ? "unreadable" : rec.kind;
        await this.directory.reportAlert({ kind: "trust_record_invalid", vaultId: personal, itemId: item.itemId, detail: kind });
        continue;
      }
      out.push(rec.pin);
    }
    return out;
  }

  reconcile(): Promise<ReconcileResult> {
    return this.serial(async () => {
      const result: ReconcileResult = { replaced: [], imported: 0 };
      if (!this.directory.isUnlocked() || !this.engine) return result;
      const records = await this.records();
      const byUser = new Map(records.map((r) => [r.userId, r] as const));
      for (const record of records) {
        const local = await this.get(record.userId);
        if (!local) {
          await this.store.putIdentity(record);
          result.imported++;
          continue;
        }
        if (pinsEqual(local, record)) continue;
        const merged = mergePins(local, record, this.fingerprints);
        if (!sameKeys(merged, local)) {
          result.replaced.push(record.userId);
          await this.options.raiseAlert({
            kind: "identity_changed",
            vaultId: null,
            itemId: null,
            detail: `pin replaced by the account record (identityVersion ${local.identityVersion}->${merged.identityVersion})`,
          });
        }
        if (pinsEqual(merged, record)) await this.store.putIdentity(merged);
        else await this.writeNow(merged, false);
      }
      const unsynced = (await this.store.getKv<string[]>(KV.trustUnsynced)) ?? [];
      // Cleared first: a write that fails again puts its user back.
      await this.store.setKv(KV.trustUnsynced, []);
      for (const userId of unsynced) {
        const local = await this.get(userId);
        const record = byUser.get(userId);
        if (local && (!record || !pinsEqual(local, record))) await this.writeNow(local, false);
      }
      await this.store.setKv(KV.trustImported, true);
      return result;
    });
  }

  // ---- alerts ----

  alertOnce(identity: PublicIdentity, kind: string, vaultId = ""): Promise<boolean> {
    return this.serial(() => this.alertOnceNow(identity, kind, vaultId));
  }

  private async alertOnceNow(identity: PublicIdentity, kind: string, vaultId: string): Promise<boolean> {
    const k = keysOf(identity);
    const key = `${kind}:${identity.userId}:${k.pkEd25519}:${k.pkX25519}`;
    const alerted = (await this.store.getKv<string[]>(KV.trustAlerted)) ?? [];
    if (alerted.includes(key)) return false;
    await this.store.setKv(KV.trustAlerted, [...alerted, key].slice(-ALERTED_KEPT));
    await this.options.raiseAlert({ kind, vaultId: vaultId || null, itemId: null, detail: "identityVersion " + identity.identityVersion });
    return true;
  }

  // ---- the vault directory's questions ----

  async pinnedEd25519(userId: string): Promise<Uint8Array | null> {
    const pin = await this.get(userId);
    return pin ? base64urlDecode(pin.pkEd25519) : null;
  }

  async observeMembers(members: readonly ListedVaultMember[], context: "vault_member"): Promise<void> {
    for (const m of members) {
      if (!m.pkX25519 || !m.pkEd25519) continue;
      const identity = pinIdentity({ userId: m.userId, identityVersion: m.identityVersion, pkX25519: m.pkX25519, pkEd25519: m.pkEd25519 });
      if (identity) await this.observe(identity, context, "identity_changed");
    }
  }

  async isVerified(userId: string): Promise<boolean> {
    return (await this.get(userId))?.verified === true;
  }

  async markVerified(userId: string): Promise<void> {
    const pin = await this.get(userId);
    const identity = pin && pinIdentity(pin);
    if (identity && !pin.verified) await this.verify(identity, { method: "numeric", context: "vault_member" });
  }
}
