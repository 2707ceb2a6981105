import type { AuditLabel } from "../api/schema";
import type { ApiClient } from "../api/api_client";
import { ApiError, SdkError, isApiError } from "../api/errors";
import { randomId } from "../api/random";
import { EventEmitter } from "../client/events";
import { mergeHotpCounters } from "../codes/generate";
import { codesRecordCodec, type DecodedRecord, type RecordPlace } from "../codes/record_codec";
import type { ItemAttestation, ItemSignature, ItemSignatureReason } from "../crypto";
import type { Scheduler } from "../session/core";
import type { SyncSnapshot } from "../session/snapshot";
import { KV } from "../store/keys";
import type { LocalStore } from "../store/local_store";
import type { OutboxEntry, StoredItem, VaultRecord } from "../store/records";
import type { VaultDirectory } from "../store/vault_directory";
import { rememberSignedVersions } from "../trust/item_signature_memory";
import { chunks, pacer } from "./batches";
import { pagesSince } from "./pages";
import { judgeReceived } from "./received";
import { OutboxCore, type Merged, type QueuedBody, type Settled, type WriteAnswer } from "./outbox_core";
import type { RecordCodec, RemoteState } from "./record_kind";
import { AsyncLock, KeyedFlight, SingleFlight } from "./single_flight";
import {
  BATCH_SIZE,
  CONFLICT_RETENTION_MS,
  DECODER_VERSION,
  DEFAULT_ITEM_LIMIT,
  MAX_FLUSH_PASSES,
  PAGE_SIZE,
  outboxBackoffMs,
  type ConflictReason,
  type EffectiveItem,
  type FlushResult,
  type ItemVersion,
  type QueuedWrite,
  type ServerItem,
  type StoredConflict,
  type SyncedItem,
  type WriteResult,
} from "./types";

export interface SyncEngineOptions {
  api: ApiClient;
  store: LocalStore;
  directory: VaultDirectory;
  scheduler: Scheduler;
  now?: () => number;
  deviceId: () => string | null;
  /** Read on each creation: the platform configuration may change meanwhile. */
  maxItemsPerVault?: () => number;
  onStatus?: (patch: Partial<SyncSnapshot>) => void;
  /** The record kinds of the vaults it keeps; the codes space's by default. */
  codec?: RecordCodec<DecodedRecord>;
}

/** Reads and merges pinned-identity records; the trust service sets it when it attaches. */
export interface TrustedRecordCodec {
  read(raw: Record<string, unknown>): unknown;
  merge(local: unknown, remote: unknown): { equalsRemote: boolean; body: Record<string, unknown> } | null;
}

export interface EnqueueOptions {
  create?: boolean;
  /** A rotation's re-write carries the signature of the version it re-encrypts as `prev`. */
  attest?: { reason: ItemSignatureReason; prev?: ItemSignature };
  auditLabel?: AuditLabel;
}

type Body = Record<string, unknown>;

const errorCode = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
};

/** Failures that end a sync run with `lastError` instead of propagating. */
const isHandled = (e: unknown): boolean => e instanceof ApiError || e instanceof SdkError;

/** What the store keeps of a write the service accepted. */
function acceptedItem(vaultId: string, sent: QueuedWrite, r: WriteResult): SyncedItem {
  const version = r.version ?? sent.version;
  const item: SyncedItem = {
    vaultId,
    itemId: sent.itemId,
    version,
    seq: r.seq ?? 0,
    keyEpoch: sent.keyEpoch,
    deleted: sent.deleted,
    blob: sent.blob,
    maxVersionSeen: version,
    verified: true,
    previous: null,
    unsupported: false,
  };
  if (sent.sig) item.sig = sent.sig;
  return item;
}

const asStored = (i: StoredItem | null): SyncedItem | null => i as unknown as SyncedItem | null;
const asEntry = (e: OutboxEntry): QueuedWrite => e as unknown as QueuedWrite;

/** An entry carrying a newly sealed write; `fresh` starts its attempts over. */
function withBody(entry: QueuedWrite, body: QueuedBody, fresh: boolean): QueuedWrite {
  const next: QueuedWrite = { ...entry, baseVersion: body.baseVersion, version: body.version, keyEpoch: body.keyEpoch, blob: body.blob };
  if (body.sig) next.sig = body.sig;
  else delete next.sig;
  return fresh ? { ...next, attempts: 0, nextAttemptAt: 0, lastError: null } : next;
}

function versionOf(i: ItemVersion): ItemVersion {
  const out: ItemVersion = { version: i.version, seq: i.seq, keyEpoch: i.keyEpoch, deleted: i.deleted, blob: i.blob };
  if (i.sig) out.sig = i.sig;
  return out;
}

/** What a full pull read from the store at its start, and the ids it has written since. */
interface KnownItems {
  stored: Map<string, SyncedItem>;
  written: Set<string>;
}

/** Signed versions a pull has taken, remembered once when it ends instead of once per page. */
type SignedSeen = { itemId: string; version: number; sig?: unknown }[];

type Check = { ok: true; record: DecodedRecord | null } | { ok: false; alert: { kind: string; detail: string } };

/** Keeps the local copy of the codes vaults in step with the service. */
export class SyncEngine {
  readonly events = new EventEmitter();
  trustedRecords: TrustedRecordCodec | null = null;
  private readonly store: LocalStore;
  private readonly directory: VaultDirectory;
  private readonly now: () => number;
  private readonly syncFlight = new SingleFlight<boolean>();
  private readonly pulls = new KeyedFlight<void>();
  private flushing: Promise<FlushResult> | null = null;
  private queuedFlush: { force: boolean; promise: Promise<FlushResult> } | null = null;
  private retryTimer: unknown = null;
  private active = false;
  /** Entries whose write is at the service right now. */
  private readonly inFlight = new Set<string>();
  /**
   * Every read-modify-write of the outbox holds this, so a change queued while a write is
   * at the service is never overwritten by what the flush read before.
   */
  private readonly outbox = new AsyncLock();
  private readonly codec: RecordCodec<DecodedRecord>;
  /** The outbox rules the passwords space follows too. */
  private readonly core: OutboxCore<DecodedRecord>;

  constructor(private readonly options: SyncEngineOptions) {
    this.codec = options.codec ?? codesRecordCodec(() => this.trustedRecords?.read);
    this.store = options.store;
    this.directory = options.directory;
    this.now = options.now ?? Date.now;
    this.core = new OutboxCore<DecodedRecord>({
      codec: this.codec,
      deviceId: () => options.deviceId() ?? "",
      unlocked: () => this.directory.isUnlocked(),
      key: (vaultId, keyEpoch) => this.key(vaultId, keyEpoch),
      writeEpoch: (vaultId) => this.writeEpochs.get(vaultId) ?? null,
      sign: (ctx) => this.directory.signRecord({ space: "codes", ...ctx }, { reason: "write" }),
      readRemote: (vaultId, itemId, current) => this.readRemote(vaultId, itemId, current),
      merge: (winner, local, remote) => this.merge(winner, local, remote),
    });
  }

  /** The write epoch of each vault being flushed, read from its record as the flush last saw it. */
  private readonly writeEpochs = new Map<string, number>();

  setActive(on: boolean): void {
    this.active = on;
    if (!on && this.retryTimer !== null) {
      this.options.scheduler.clear(this.retryTimer);
      this.retryTimer = null;
    }
  }

  private status(patch: Partial<SyncSnapshot>): void {
    this.options.onStatus?.(patch);
  }

  private async publishPending(): Promise<void> {
    this.status({ pending: (await this.store.listOutbox()).length });
  }

  private key(vaultId: string, keyEpoch: number): Uint8Array | null {
    if (!this.directory.isUnlocked()) return null;
    return this.directory.vaultKey(vaultId, keyEpoch);
  }

  private decode(key: Uint8Array, place: RecordPlace, blob: string): DecodedRecord | null {
    return this.codec.decode(key, place, blob);
  }

  // ---- full sync ----

  syncAll(): Promise<boolean> {
    return this.syncFlight.run(async () => {
      this.status({ syncing: true });
      try {
        const { removed, installed } = await this.directory.refresh();
        if (removed.length) this.events.emit("vaultsChanged", { removed });
        if (installed.length) await this.verifyPending(installed);
        if (((await this.store.getKv<number>(KV.decoderVersion)) ?? 0) < DECODER_VERSION) {
          for (const a of await this.store.listAlerts()) if (a.kind === "bad_blob" && a.detail === "MALFORMED_BLOB") await this.store.deleteAlert(a.id);
          for (const v of await this.store.listVaults()) await this.store.updateVault(v.vaultId, (held) => ({ ...held, cursor: null }));
          await this.store.setKv(KV.decoderVersion, DECODER_VERSION);
        }
        for (const v of await this.store.listVaults()) if (!v.blocked) await this.pullVault(v.vaultId);
        await this.flush({ force: true });
        await this.purgeConflicts();
        this.status({ lastSyncAt: new Date(this.now()).toISOString(), lastError: null });
        return true;
      } catch (e) {
        if (!isHandled(e)) throw e;
        this.status({ lastError: errorCode(e) });
        return false;
      } finally {
        this.status({ syncing: false });
        await this.publishPending().catch(() => undefined);
      }
    });
  }

  async syncVault(vaultId: string): Promise<void> {
    await this.pullVault(vaultId);
    await this.flush();
  }

  // ---- pull ----

  pullVault(vaultId: string): Promise<void> {
    return this.pulls.run(vaultId, () => this.runPull(vaultId));
  }

  private async runPull(vaultId: string): Promise<void> {
    const vault = await this.store.getVault(vaultId);
    if (!vault || vault.blocked) return;
    let full = vault.cursor === null;
    let cursor = vault.cursor;
    let expiredOnce = false;
    let changed = false;
    let received = new Set<string>();
    // A full pull reads what is stored once, not once per received item.
    let known = full ? await this.storedMap(vaultId) : undefined;
    // The map of signed versions is one value: written once per pull, and before the cursor, so
    // that no page the cursor has passed is missing from it. A pull cut off before that write
    // lists the same pages again, and their items, now "same", are remembered then.
    const signed: SignedSeen = [];
    const startCursor = cursor;
    let lastSeq = vault.lastSeq;
    const settle = async () => {
      await rememberSignedVersions(this.store, vaultId, signed);
      signed.length = 0;
      await this.store.updateVault(vaultId, (v) =>
        cursor !== startCursor || lastSeq > v.lastSeq ? { ...v, cursor, lastSeq: Math.max(lastSeq, v.lastSeq) } : null,
      );
    };
    for (;;) {
      try {
        for await (const next of pagesSince((since) => this.options.api.listItems<ServerItem>(vaultId, { since, limit: PAGE_SIZE }), cursor)) {
          const { page } = next;
          if (full) for (const i of page.items) received.add(i.itemId);
          if (await this.apply(vaultId, page.items, known, signed)) changed = true;
          if (!(await this.store.getVault(vaultId))) return;
          lastSeq = page.items.reduce((m, i) => Math.max(m, i.seq), lastSeq);
          cursor = next.cursor;
        }
        await settle();
        break;
      } catch (e) {
        if (isApiError(e, "CURSOR_EXPIRED") && !expiredOnce) {
          expiredOnce = true;
          full = true;
          cursor = null;
          received = new Set();
          known = await this.storedMap(vaultId);
          continue;
        }
        if (e instanceof ApiError && e.status === 404) {
          await this.directory.purgeVault(vaultId);
          this.events.emit("vaultsChanged", { removed: [vaultId] });
          return;
        }
        // What the pages before the failure gave is kept, so the next pull goes on from there.
        await settle().catch(() => undefined);
        throw e;
      }
    }
    if (full && known) {
      // What was held at the start and never came: the pull wrote only what it received, so the
      // store need not be read again.
      const queued = new Set((await this.store.listOutbox()).filter((e) => e.vaultId === vaultId).map((e) => asEntry(e).itemId));
      for (const itemId of known.stored.keys()) {
        if (received.has(itemId) || queued.has(itemId)) continue;
        await this.store.deleteItem(vaultId, itemId);
        changed = true;
      }
    }
    await this.store.updateVault(vaultId, (v) => ({ ...v, lastSyncAt: new Date(this.now()).toISOString() }));
    if (changed) this.events.emit("itemsChanged", { vaultId });
  }

  private async storedMap(vaultId: string): Promise<KnownItems> {
    return { stored: new Map((await this.store.listItems(vaultId)).map((i) => [i.itemId, i as unknown as SyncedItem] as const)), written: new Set() };
  }

  /** What is held of a page's items: from the pull's own map where it has them, the rest in one read. */
  private async lookup(vaultId: string, items: readonly ServerItem[], known?: KnownItems): Promise<Map<string, SyncedItem | null>> {
    const held = new Map<string, SyncedItem | null>();
    const read: string[] = [];
    for (const { itemId } of items) {
      if (held.has(itemId)) continue;
      if (!known || known.written.has(itemId)) {
        held.set(itemId, null);
        read.push(itemId);
      } else held.set(itemId, known.stored.get(itemId) ?? null);
    }
    const got = await this.store.getItems(vaultId, read);
    read.forEach((itemId, i) => held.set(itemId, asStored(got[i] ?? null)));
    return held;
  }

  /** Opens a version with the vault key, or says why it is refused. Null record: no key, not checked. */
  private check(vaultId: string, item: { itemId: string; version: number; keyEpoch: number; deleted: boolean; blob: string }): Check | null {
    const key = this.key(vaultId, item.keyEpoch);
    if (!key) return null;
    let record: DecodedRecord | null;
    try {
      record = this.decode(key, { vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch }, item.blob);
    } catch (e) {
      return { ok: false, alert: { kind: "bad_blob", detail: errorCode(e) } };
    }
    if (record && (record.kind === "tombstone") !== item.deleted) {
      return { ok: false, alert: { kind: "fabricated_delete", detail: "deleted=" + item.deleted } };
    }
    return { ok: true, record };
  }

  private async alert(kind: string, vaultId: string, itemId: string, detail: string): Promise<void> {
    await this.directory.reportAlert({ kind, vaultId, itemId, detail });
  }

  /** Applies received items against what was seen before; true when anything changed. */
  async apply(vaultId: string, items: readonly ServerItem[], known?: KnownItems, signed?: SignedSeen): Promise<boolean> {
    const accepted: SyncedItem[] = [];
    const batch = new Map<string, SyncedItem>();
    const held = await this.lookup(vaultId, items, known);
    for (const item of items) {
      const stored = batch.get(item.itemId) ?? held.get(item.itemId) ?? null;
      const maxSeen = stored ? Math.max(stored.maxVersionSeen ?? stored.version, stored.version) : 0;
      const verdict = judgeReceived(stored, maxSeen, item);
      if (verdict.kind === "rollback" || verdict.kind === "equivocation") {
        await this.alert(verdict.kind, vaultId, item.itemId, verdict.detail);
        continue;
      }
      if (verdict.kind === "same") {
        if (signed && stored!.sig) signed.push({ itemId: stored!.itemId, version: stored!.version, sig: stored!.sig });
        continue;
      }
      if (verdict.kind === "signature") {
        const next = { ...stored!, sig: item.sig, seq: Math.max(stored!.seq, item.seq) };
        batch.set(item.itemId, next);
        accepted.push(next);
        continue;
      }
      if (stored && item.seq <= stored.seq) {
        await this.alert("seq_regression", vaultId, item.itemId, `seq ${item.seq} <= ${stored.seq}`);
        continue;
      }
      const checked = this.check(vaultId, item);
      if (checked && !checked.ok) {
        await this.alert(checked.alert.kind, vaultId, item.itemId, checked.alert.detail);
        continue;
      }
      // Unchecked (no key yet): the last verified version is kept to fall back to.
      const previous = !checked && stored ? (stored.verified && !stored.unsupported ? versionOf(stored) : stored.previous ?? null) : null;
      // One literal, not spreads: this runs for every received row.
      const next: SyncedItem = {
        vaultId,
        version: item.version,
        seq: item.seq,
        keyEpoch: item.keyEpoch,
        deleted: item.deleted,
        blob: item.blob,
        itemId: item.itemId,
        maxVersionSeen: Math.max(maxSeen, item.version),
        verified: checked !== null,
        previous,
        unsupported: checked !== null && checked.record === null,
      };
      if (item.sig) next.sig = item.sig;
      batch.set(item.itemId, next);
      accepted.push(next);
    }
    if (accepted.length === 0) return false;
    // A vault wiped meanwhile gets nothing back: its pull stops at its next look at the vault.
    if (!(await this.store.putVaultItems(vaultId, [...batch.values()] as unknown as StoredItem[]))) return false;
    // Written items are read back from the store if they come again, so pages are not held.
    if (known) {
      for (const id of batch.keys()) {
        known.stored.delete(id);
        known.written.add(id);
      }
    }
    const taken = accepted.map((i) => ({ itemId: i.itemId, version: i.version, sig: i.sig ?? undefined }));
    if (signed) signed.push(...taken);
    else await rememberSignedVersions(this.store, vaultId, taken);
    return true;
  }

  // ---- re-verification ----

  async verifyPending(vaultIds?: readonly string[]): Promise<void> {
    const ids = vaultIds ?? (await this.store.listVaults()).map((v) => v.vaultId);
    for (const vaultId of ids) {
      let changed = false;
      // Only what awaits a check is read: an unlock with nothing pending reads no item.
      for (const raw of await this.store.listItemsAwaitingCheck(vaultId)) {
        const item = raw as unknown as SyncedItem;
        if (item.verified && !item.unsupported) continue;
        const checked = this.check(vaultId, item);
        if (!checked) continue;
        if (checked.ok) {
          if (checked.record === null && item.verified) continue;
          await this.store.putItems([{ ...item, verified: true, previous: null, unsupported: checked.record === null } as unknown as StoredItem]);
          changed = true;
          continue;
        }
        if (item.verified) continue;
        await this.alert(checked.alert.kind, vaultId, item.itemId, checked.alert.detail);
        if (item.previous) {
          await this.store.putItems([{ ...item, ...item.previous, verified: true, previous: null, unsupported: false } as unknown as StoredItem]);
        } else await this.store.deleteItem(vaultId, item.itemId);
        changed = true;
      }
      if (changed) this.events.emit("itemsChanged", { vaultId });
    }
  }

  // ---- effective items ----

  private async queued(vaultId: string): Promise<QueuedWrite[]> {
    return (await this.store.listOutbox()).filter((e) => e.vaultId === vaultId).map(asEntry);
  }

  async effectiveItems(vaultId: string): Promise<EffectiveItem[]> {
    return this.overlay(vaultId, await this.store.listItems(vaultId), await this.queued(vaultId));
  }

  /**
   * The effective items whose id starts with `prefix` (one kind of record of the personal vault),
   * read without the vault's other items.
   */
  async effectiveItemsWithPrefix(vaultId: string, prefix: string): Promise<EffectiveItem[]> {
    const rows = await this.store.listItemsWithPrefix(vaultId, prefix);
    return this.overlay(vaultId, rows, (await this.queued(vaultId)).filter((e) => e.itemId.startsWith(prefix)));
  }

  /** One item, read alone: a vault of thousands is not read for one of them. */
  async effectiveItem(vaultId: string, itemId: string): Promise<EffectiveItem | null> {
    const row = await this.store.getItem(vaultId, itemId);
    const queued = (await this.queued(vaultId)).filter((e) => e.itemId === itemId);
    return this.overlay(vaultId, row ? [row] : [], queued)[0] ?? null;
  }

  /** Stored items with the queued writes over them, the last queued write of an item winning. */
  private overlay(vaultId: string, rows: readonly StoredItem[], queued: readonly QueuedWrite[]): EffectiveItem[] {
    const out = new Map<string, EffectiveItem>();
    for (const raw of rows) {
      const i = raw as unknown as SyncedItem;
      out.set(i.itemId, {
        vaultId,
        itemId: i.itemId,
        version: i.version,
        keyEpoch: i.keyEpoch,
        deleted: i.deleted,
        blob: i.blob,
        sig: i.sig ?? null,
        verified: i.verified === true,
        unsupported: i.unsupported === true,
        pending: false,
      });
    }
    for (const e of queued) {
      out.set(e.itemId, { vaultId, itemId: e.itemId, version: e.version, keyEpoch: e.keyEpoch, deleted: e.deleted, blob: e.blob, sig: e.sig ?? null, verified: true, unsupported: false, pending: true });
    }
    return [...out.values()];
  }

  async liveCount(vaultId: string): Promise<number> {
    return (await this.effectiveItems(vaultId)).filter((i) => !i.deleted).length;
  }

  /** Refuses when `n` more items would not fit in the vault. */
  async assertRoom(vaultId: string, n: number): Promise<void> {
    const limit = this.options.maxItemsPerVault?.() ?? DEFAULT_ITEM_LIMIT;
    const live = await this.liveCount(vaultId);
    // `room`: how many would still fit, for a caller that can write part of what it has.
    if (live + n > limit) throw new SdkError("VAULT_ITEM_LIMIT", "A vault holds at most " + limit + " items", { details: { room: Math.max(0, limit - live) } });
  }

  // ---- queueing ----

  private seal(vault: VaultRecord, itemId: string, version: number, body: Body, attest: EnqueueOptions["attest"] = { reason: "write" }): { keyEpoch: number; blob: string; sig: ItemAttestation | null } {
    const keyEpoch = this.directory.writeEpoch(vault);
    const key = this.key(vault.vaultId, keyEpoch);
    if (!key) throw new SdkError("LOCKED", "No key for the vault write epoch");
    const blob = this.codec.encode(key, { vaultId: vault.vaultId, itemId, version, keyEpoch }, body);
    const sig = this.directory.signRecord({ space: "codes", vaultId: vault.vaultId, itemId, version, keyEpoch, blob }, attest);
    return { keyEpoch, blob, sig };
  }

  enqueue(vaultId: string, itemId: string, record: Body, options: EnqueueOptions = {}): Promise<void> {
    return this.enqueueMany(vaultId, [{ itemId, record, options }]);
  }

  /**
   * Queues several writes to one vault: the vault, its outbox and (for more than one write) its
   * stored items are read once, and the entries are stored in one go, so an import costs no
   * more per code as it grows.
   */
  async enqueueMany(vaultId: string, writes: readonly { itemId: string; record: Body; options?: EnqueueOptions }[]): Promise<void> {
    if (writes.length === 0) return;
    const vault = await this.store.getVault(vaultId);
    if (!vault) throw new SdkError("VAULT_NOT_FOUND", "Unknown vault");
    if (vault.blocked) throw new SdkError("VAULT_BLOCKED", "Vault blocked after an integrity failure");
    if (vault.role === "viewer") throw new SdkError("ROLE", "Viewers cannot modify items");
    const creates = writes.filter((w) => w.options?.create).length;
    if (creates > 0) await this.assertRoom(vaultId, creates);
    await this.outbox.run(async () => {
      const queued = new Map((await this.queued(vaultId)).map((e) => [e.itemId, e] as const));
      const storedAll = writes.length > 1 ? new Map((await this.store.listItems(vaultId)).map((i) => [i.itemId, asStored(i)!] as const)) : null;
      const put = new Map<string, QueuedWrite>();
      const pause = pacer();
      for (const { itemId, record, options = {} } of writes) {
        await pause();
        const existing = queued.get(itemId) ?? null;
        const stored = storedAll ? (storedAll.get(itemId) ?? null) : asStored(await this.store.getItem(vaultId, itemId));
        const baseVersion = existing?.baseVersion ?? stored?.version ?? 0;
        const deleted = record.deleted === true;
        // A creation already on its way will exist on the service: its deletion must follow it there.
        if (deleted && baseVersion === 0 && !(existing && this.inFlight.has(existing.id))) {
          if (existing) {
            await this.store.deleteOutbox(existing.id);
            queued.delete(itemId);
            put.delete(existing.id);
          }
          continue;
        }
        const sealed = this.seal(vault, itemId, baseVersion + 1, record, options.attest);
        const entry: QueuedWrite = {
          id: existing?.id ?? randomId(),
          vaultId,
          itemId,
          baseVersion,
          version: baseVersion + 1,
          keyEpoch: sealed.keyEpoch,
          deleted,
          blob: sealed.blob,
          createdAt: existing?.createdAt ?? new Date(this.now()).toISOString(),
          attempts: 0,
          nextAttemptAt: 0,
          lastError: null,
        };
        if (sealed.sig) entry.sig = sealed.sig;
        const auditLabel = existing?.auditLabel ?? options.auditLabel;
        if (auditLabel !== undefined) entry.auditLabel = auditLabel;
        queued.set(itemId, entry);
        put.set(entry.id, entry);
      }
      await this.store.putOutboxEntries([...put.values()] as unknown as OutboxEntry[]);
    });
    await this.publishPending();
  }

  // ---- flush ----

  flush(options: { force?: boolean } = {}): Promise<FlushResult> {
    const force = options.force === true;
    if (!this.flushing) return this.startFlush(force);
    if (this.queuedFlush) {
      this.queuedFlush.force ||= force;
      return this.queuedFlush.promise;
    }
    const held = this.flushing;
    const queued = { force, promise: null as unknown as Promise<FlushResult> };
    queued.promise = held.catch(() => undefined).then(() => {
      this.queuedFlush = null;
      return this.startFlush(queued.force);
    });
    this.queuedFlush = queued;
    return queued.promise;
  }

  private startFlush(force: boolean): Promise<FlushResult> {
    const p = this.runFlush(force).finally(() => {
      if (this.flushing === p) this.flushing = null;
    });
    this.flushing = p;
    return p;
  }

  /** Backs off an entry as it is in the store now (call it holding the outbox lock). */
  private async backoff(entry: QueuedWrite, code: string): Promise<void> {
    const attempts = entry.attempts + 1;
    await this.store.putOutbox({ ...entry, attempts, nextAttemptAt: this.now() + outboxBackoffMs(attempts), lastError: code } as unknown as OutboxEntry);
  }

  /**
   * Those queued entries of the vault as they are now, by id (call it holding the outbox lock). Only the
   * batch's own entries are read: reading the whole outbox for each batch made a large import quadratic.
   */
  private async current(vaultId: string, ids: readonly string[]): Promise<Map<string, QueuedWrite>> {
    const out = new Map<string, QueuedWrite>();
    for (const e of await this.store.getOutboxEntries(ids)) if (e && e.vaultId === vaultId) out.set(e.id, asEntry(e));
    return out;
  }

  private async runFlush(force: boolean): Promise<FlushResult> {
    const result: FlushResult = { sent: 0, conflicts: 0, failed: 0, remaining: 0 };
    const changed = new Set<string>();
    for (let pass = 0; pass < MAX_FLUSH_PASSES; pass++) {
      const now = this.now();
      const all = (await this.store.listOutbox()).map(asEntry);
      const due = pass === 0 && !force ? all.filter((e) => e.nextAttemptAt <= now) : all;
      if (due.length === 0) break;
      let again = false;
      const byVault = new Map<string, string[]>();
      for (const e of due) {
        const ids = byVault.get(e.vaultId);
        if (ids) ids.push(e.id);
        else byVault.set(e.vaultId, [e.id]);
      }
      for (const [vaultId, ids] of byVault) {
        if (await this.flushVault(vaultId, ids, result, changed)) again = true;
      }
      if (!again) break;
    }
    for (const vaultId of changed) this.events.emit("itemsChanged", { vaultId });
    const left = (await this.store.listOutbox()).map(asEntry);
    result.remaining = left.length;
    this.status({ pending: left.length });
    this.armRetry(left);
    return result;
  }

  private armRetry(left: QueuedWrite[]): void {
    if (this.retryTimer !== null) this.options.scheduler.clear(this.retryTimer);
    this.retryTimer = null;
    if (!this.active || left.length === 0) return;
    const at = Math.min(...left.map((e) => e.nextAttemptAt));
    this.retryTimer = this.options.scheduler.set(() => {
      this.retryTimer = null;
      void this.flush().catch(() => undefined);
    }, Math.max(0, at - this.now()));
  }

  /**
   * Re-seals an entry for the write epoch when both keys are held and stores it; the entry
   * itself when it is already sealed for that epoch; null when it cannot be re-sealed.
   */
  private async realign(vault: VaultRecord, entry: QueuedWrite): Promise<QueuedWrite | null> {
    const epoch = this.directory.writeEpoch(vault);
    this.writeEpochs.set(vault.vaultId, epoch);
    if (entry.keyEpoch === epoch) return entry;
    const body = this.core.reseal(vault.vaultId, entry.itemId, entry, entry.baseVersion, epoch);
    if (!body) return null;
    const next = withBody(entry, body, false);
    await this.store.putOutbox(next as unknown as OutboxEntry);
    return next;
  }

  private async flushVault(vaultId: string, ids: string[], result: FlushResult, changed: Set<string>): Promise<boolean> {
    const vault = await this.store.getVault(vaultId);
    if (!vault) {
      await this.outbox.run(async () => {
        for (const id of ids) await this.store.deleteOutbox(id);
      });
      return false;
    }
    if (vault.blocked) return false;
    // As in a pull, the map of signed versions (one value) is written once for the vault's batches, not once
    // per batch: rewriting it for each made a large import quadratic.
    const signed: { itemId: string; version: number; sig?: unknown }[] = [];
    try {
      return await this.flushBatches(vault, ids, result, changed, signed);
    } finally {
      if (signed.length > 0) await rememberSignedVersions(this.store, vaultId, signed);
    }
  }

  private async flushBatches(vault: VaultRecord, ids: string[], result: FlushResult, changed: Set<string>, signed: { itemId: string; version: number; sig?: unknown }[]): Promise<boolean> {
    const vaultId = vault.vaultId;
    let again = false;
    for (const group of chunks(ids, BATCH_SIZE)) {
      // Each batch is taken from the outbox as it is now: an entry removed or replaced since
      // the pass began is not sent as it was.
      const v = vault;
      const batch = await this.outbox.run(async () => {
        const now = await this.current(vaultId, group);
        const taken: QueuedWrite[] = [];
        for (const id of group) {
          const e = now.get(id);
          if (!e) continue;
          const aligned = await this.realign(v, e);
          if (!aligned) {
            await this.backoff(e, "KEY_EPOCH_STALE");
            continue;
          }
          taken.push(aligned);
          this.inFlight.add(aligned.id);
        }
        return taken;
      });
      if (batch.length === 0) continue;
      const writes = batch.map((e) => {
        const w: Body = { itemId: e.itemId, baseVersion: e.baseVersion, version: e.version, keyEpoch: e.keyEpoch, deleted: e.deleted, blob: e.blob };
        if (e.sig) w.sig = e.sig;
        if (e.auditLabel !== undefined) w.auditLabel = e.auditLabel;
        return w;
      });
      let results: WriteResult[] | null = null;
      let failure: unknown = null;
      try {
        results = (await this.options.api.batchItems<WriteResult>(vaultId, { items: writes })).results ?? [];
      } catch (e) {
        failure = e;
      }
      const staleEpoch = failure ? isApiError(failure, "KEY_EPOCH_STALE") : results!.some((r) => r?.status === "epoch_stale");
      if (staleEpoch) {
        await this.directory.refresh();
        vault = (await this.store.getVault(vaultId)) ?? vault;
      }
      const fresh = vault;
      const outcome = await this.outbox.run(async () => {
        try {
          const now = await this.current(vaultId, group);
          if (failure) return await this.settleFailure(fresh, batch, now, failure, result);
          const answers = new Map<unknown, WriteResult>();
          for (const r of results!) if (!answers.has(r?.itemId)) answers.set(r?.itemId, r);
          // The batch's accepted writes are stored together, before any of their entries leaves the outbox.
          const accepted = batch.flatMap((sent) => {
            const r = answers.get(sent.itemId);
            return r?.status === "ok" ? [acceptedItem(vaultId, sent, r)] : [];
          });
          await this.store.putItems(accepted as unknown as StoredItem[]);
          signed.push(...accepted.map((i) => ({ itemId: i.itemId, version: i.version, sig: i.sig ?? undefined })));
          let more = false;
          const done: string[] = [];
          for (const sent of batch) {
            if (await this.settle(fresh, sent, now.get(sent.id) ?? null, answers.get(sent.itemId), result, changed, done)) more = true;
          }
          await this.store.deleteOutboxEntries(done);
          return more ? "again" : "done";
        } finally {
          for (const e of batch) this.inFlight.delete(e.id);
        }
      });
      if (outcome === "purge") {
        // Nothing of a purged vault is written back.
        signed.length = 0;
        await this.directory.purgeVault(vaultId);
        this.events.emit("vaultsChanged", { removed: [vaultId] });
        return false;
      }
      if (outcome === "again") again = true;
    }
    return again;
  }

  /** A batch the service refused as a whole (call it holding the outbox lock). */
  private async settleFailure(vault: VaultRecord, batch: QueuedWrite[], now: Map<string, QueuedWrite>, e: unknown, result: FlushResult): Promise<"again" | "done" | "purge"> {
    if (e instanceof ApiError && e.status === 404) return "purge";
    const answer: WriteAnswer | null = isApiError(e, "KEY_EPOCH_STALE") ? { kind: "stale", keyEpoch: null } : isApiError(e, "ROLE") ? { kind: "refused", code: "ROLE" } : null;
    if (answer) {
      let again = false;
      const done: string[] = [];
      for (const sent of batch) if (await this.settleOne(vault, sent, now.get(sent.id) ?? null, answer, done)) again = true;
      await this.store.deleteOutboxEntries(done);
      return again ? "again" : "done";
    }
    if (!isHandled(e)) throw e;
    for (const sent of batch) {
      const entry = now.get(sent.id);
      if (entry) await this.backoff(entry, errorCode(e));
    }
    result.failed += batch.length;
    return "done";
  }

  /**
   * One write's answer, acting on the entry as it is now (`entry`, null when it left the
   * outbox meanwhile); true when another pass is wanted. Call it holding the outbox lock.
   * `done`: collects the entries to remove, for the batch to remove them in one go.
   */
  private async settle(vault: VaultRecord, sent: QueuedWrite, entry: QueuedWrite | null, r: WriteResult | undefined, result: FlushResult, changed: Set<string>, done: string[]): Promise<boolean> {
    const vaultId = vault.vaultId;
    const status = r?.status;
    if (status === undefined) {
      // No answer is not a refusal: the write waits and goes again.
      result.failed++;
      if (entry) await this.backoff(entry, "NO_RESULT");
      return false;
    }
    if (status === "ok") {
      // The accepted item was stored with its batch (flushVault).
      const version = r!.version ?? sent.version;
      result.sent++;
      changed.add(vaultId);
      this.events.emit("itemWritten", { vaultId, itemId: sent.itemId, version });
      return this.settleOne(vault, sent, entry, { kind: "accepted", version }, done);
    }
    if (status === "conflict") {
      result.conflicts++;
      changed.add(vaultId);
      return this.settleOne(vault, sent, entry, { kind: "conflict", current: r!.current ?? null }, done);
    }
    if (status === "epoch_stale") return this.settleOne(vault, sent, entry, { kind: "stale", keyEpoch: null }, done);
    const code =
      status === "invalid"
        ? r?.code ?? "INVALID"
        : status === "limit_reached"
          ? "LIMIT_REACHED"
          : status === "folder_limit_reached"
            ? "FOLDER_LIMIT_REACHED"
            : status === "purpose_mismatch"
              ? "PURPOSE_MISMATCH"
              : "REJECTED";
    return this.settleOne(vault, sent, entry, { kind: "refused", code }, done);
  }

  /** Applies what the shared rules make of an answer to the stored outbox; true when another pass is wanted. */
  private async settleOne(vault: VaultRecord, sent: QueuedWrite, entry: QueuedWrite | null, answer: WriteAnswer, done: string[]): Promise<boolean> {
    const vaultId = vault.vaultId;
    this.writeEpochs.set(vaultId, this.directory.writeEpoch(vault));
    const s: Settled = await this.core.settle(vaultId, sent.itemId, sent, entry, answer);
    if (s.conflict) {
      const at = this.now();
      const conflict: StoredConflict = {
        id: randomId(),
        vaultId,
        itemId: sent.itemId,
        at: new Date(at).toISOString(),
        expiresAt: new Date(at + CONFLICT_RETENTION_MS).toISOString(),
        reason: s.conflict.reason,
        discarded: s.conflict.discarded,
      };
      await this.store.putConflict(conflict as unknown as import("../store/records").ConflictRecord);
      this.events.emit("conflict", conflict);
    }
    // One's own write met again: it was accepted, though its answer never came.
    if (s.own && s.kind === "drop" && answer.kind === "conflict" && answer.current) this.events.emit("itemWritten", { vaultId, itemId: sent.itemId, version: answer.current.version });
    if (s.rejected) this.events.emit("writeRejected", { vaultId, itemId: sent.itemId, code: s.rejected });
    switch (s.kind) {
      case "none":
        return false;
      case "next":
        return true;
      case "drop":
        if (entry) done.push(entry.id);
        return false;
      case "wait":
        if (entry) await this.backoff(entry, s.code);
        return false;
      case "resend":
        await this.store.putOutbox(withBody(entry!, s.body, true) as unknown as OutboxEntry);
        return true;
    }
  }

  // ---- conflicts ----

  /** The service's copy in a conflict: checked with the vault key, and stored when newer than the stored item. */
  private async readRemote(vaultId: string, itemId: string, current: { version: number; keyEpoch: number; blob: string }): Promise<RemoteState<DecodedRecord>> {
    const item = current as ServerItem;
    const checked = this.check(vaultId, { ...item, itemId, deleted: item.deleted === true });
    if (!checked || !checked.ok) return { state: "invalid" };
    if (checked.record === null) return { state: "unsupported" };
    const stored = asStored(await this.store.getItem(vaultId, itemId));
    if (!stored || item.version > stored.version) {
      const maxVersionSeen = Math.max(stored?.maxVersionSeen ?? 0, item.version);
      await this.store.putItems([{ vaultId, ...versionOf(item), itemId, maxVersionSeen, verified: true, previous: null, unsupported: false } as unknown as StoredItem]);
    }
    return { state: "good", rec: checked.record };
  }

  /** HOTP counters never go back, and pinned identities merge; null where the plain rules hold. */
  private merge(winner: "local" | "remote", local: DecodedRecord, remote: DecodedRecord): Merged | null {
    if (local.kind === "otp" && remote.kind === "otp") {
      const w = winner === "local" ? local : remote;
      const l = winner === "local" ? remote : local;
      const merged = mergeHotpCounters(w.item, l.item);
      if (merged === w.item) return null;
      // A merge that changes the service's winner still has to be written.
      return { body: this.codec.body({ ...w, item: merged }, this.options.deviceId() ?? w.device), record: true };
    }
    if (local.kind === "trusted" && remote.kind === "trusted") {
      const merged = this.trustedRecords?.merge(local.pin, remote.pin) ?? null;
      if (!merged) return { body: winner === "local" ? this.codec.body(local, local.device) : null, record: false };
      if (merged.equalsRemote) return { body: null, record: false };
      return { body: { ...merged.body, updatedAt: new Date(this.now()).toISOString(), updatedByDevice: this.options.deviceId() ?? "" }, record: false, winner: "local" };
    }
    return null;
  }

  async decryptConflict(conflict: StoredConflict): Promise<DecodedRecord | null> {
    const key = this.key(conflict.vaultId, conflict.discarded.keyEpoch);
    if (!key) return null;
    try {
      return this.decode(key, { vaultId: conflict.vaultId, itemId: conflict.itemId, version: conflict.discarded.version, keyEpoch: conflict.discarded.keyEpoch }, conflict.discarded.blob);
    } catch {
      return null;
    }
  }

  async purgeConflicts(): Promise<void> {
    const now = new Date(this.now()).toISOString();
    for (const c of await this.store.listConflicts()) {
      const exp = (c as unknown as StoredConflict).expiresAt;
      if (typeof exp === "string" && exp <= now) await this.store.deleteConflict(c.id);
    }
  }
}
