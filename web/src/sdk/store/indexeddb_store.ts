import { unwrap, wrap, type IDBPDatabase } from "idb";
import { SdkError } from "../api/errors";
import type { LocalStore } from "./local_store";
import { readStoredPin } from "./pinned_identity";
import type { AccountRecord, AlertRecord, ConflictRecord, OutboxEntry, PinnedIdentity, StoredItem, VaultRecord } from "./records";

export const DEFAULT_DB_NAME = "tavimoro-sdk";
export const DESKTOP_DB_NAME = "morvalen-desktop";
// 2: the items awaiting a check are indexed, so an unlock with none reads no item.
const DB_VERSION = 2;

export const STORE_NAMES = ["meta", "vaults", "items", "outbox", "conflicts", "alerts", "identities", "kv"] as const;
type StoreName = (typeof STORE_NAMES)[number];

/**
 * The member that puts an item in the index of those awaiting a check: its vault id while the
 * item is not verified or could not be read, absent otherwise (absent members are not indexed).
 * Only the store writes it; readers never see it.
 */
const RECHECK = "recheckIn";
const BY_RECHECK = "byRecheck";

function awaitsCheck(item: StoredItem): boolean {
  return item["verified"] !== true || item["unsupported"] === true;
}

/** The item as stored: with the index member when it awaits a check, without it otherwise. */
function stored(item: StoredItem): StoredItem {
  if (awaitsCheck(item)) return item[RECHECK] === item.vaultId ? item : { ...item, [RECHECK]: item.vaultId };
  if (!(RECHECK in item)) return item;
  const { [RECHECK]: _, ...rest } = item;
  return rest as StoredItem;
}

/** Rows queued between two turns of the page: a few hundred puts, not the thousands of an import at once. */
const ROWS_PER_SLICE = 250;

/**
 * Rows queued on the raw store (no promise per row), all or none: a row refused as it is queued takes back
 * the ones before it. Each slice is queued from the answer to the one before, so the transaction stays one
 * while the page gets its turn between slices.
 */
async function writeRows<T>(tx: { abort(): void; done: Promise<void> }, raw: IDBObjectStore, rows: readonly T[], put: (row: T) => IDBRequest): Promise<void> {
  const refusal: { error?: unknown } = {};
  let at = 0;
  const slice = () => {
    const end = Math.min(rows.length, at + ROWS_PER_SLICE);
    let last: IDBRequest | null = null;
    try {
      for (; at < end; at++) last = put(rows[at]!);
    } catch (e) {
      refusal.error = e;
      tx.abort();
      return;
    }
    if (at < rows.length && last) last.onsuccess = slice;
  };
  slice();
  try {
    await tx.done;
  } catch (e) {
    throw "error" in refusal ? refusal.error : e;
  }
}

function writeItems(tx: { abort(): void; done: Promise<void> }, raw: IDBObjectStore, items: readonly StoredItem[]): Promise<void> {
  return writeRows(tx, raw, items, (item) => raw.put(stored(item)));
}

function read(item: StoredItem | undefined): StoredItem | undefined {
  if (!item || !(RECHECK in item)) return item;
  const { [RECHECK]: _, ...rest } = item;
  return rest as StoredItem;
}

function upgrade(db: IDBDatabase, oldVersion: number, tx: IDBTransaction): void {
  const has = (name: string) => db.objectStoreNames.contains(name);
  if (!has("meta")) db.createObjectStore("meta");
  if (!has("vaults")) db.createObjectStore("vaults", { keyPath: "vaultId" });
  if (!has("items")) db.createObjectStore("items", { keyPath: ["vaultId", "itemId"] }).createIndex("byVault", "vaultId");
  const items = tx.objectStore("items");
  if (!items.indexNames.contains(BY_RECHECK)) {
    items.createIndex(BY_RECHECK, RECHECK);
    // A store of an earlier version: its items awaiting a check join the index, once.
    if (oldVersion > 0) {
      items.openCursor().onsuccess = (e) => {
        const cursor = (e.target as IDBRequest<IDBCursorWithValue | null>).result;
        if (!cursor) return;
        const item = cursor.value as StoredItem;
        if (awaitsCheck(item)) cursor.update(stored(item));
        cursor.continue();
      };
    }
  }
  if (!has("outbox")) db.createObjectStore("outbox", { keyPath: "id" }).createIndex("byVault", "vaultId");
  if (!has("conflicts")) db.createObjectStore("conflicts", { keyPath: "id" });
  if (!has("alerts")) db.createObjectStore("alerts", { keyPath: "id" });
  if (!has("identities")) db.createObjectStore("identities", { keyPath: "userId" });
  if (!has("kv")) db.createObjectStore("kv");
}

function openRaw(factory: IDBFactory, name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest;
    try {
      req = factory.open(name, DB_VERSION);
    } catch (e) {
      reject(e);
      return;
    }
    req.onupgradeneeded = (e) => upgrade(req.result, e.oldVersion, req.transaction!);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
    req.onblocked = () => reject(new SdkError("STORE_BLOCKED", "The local database is held open by another page"));
  });
}

const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

/** How long items read ahead wait to be taken: an unlock that failed does not hold them. */
const AHEAD_MS = 20_000;

/** The client's local store over IndexedDB: every operation is one transaction. */
export class IndexedDbStore implements LocalStore {
  /** Each vault's items read ahead, taken whole by its next listing; any write of an item drops them. */
  private ahead = new Map<string, Promise<StoredItem[]>>();
  private aheadTimer: ReturnType<typeof setTimeout> | null = null;

  private constructor(private readonly db: IDBPDatabase) {}

  static async open(name: string = DEFAULT_DB_NAME, factory?: IDBFactory): Promise<IndexedDbStore> {
    const f = factory ?? (globalThis as { indexedDB?: IDBFactory }).indexedDB;
    if (!f) throw new SdkError("STORE_UNAVAILABLE", "IndexedDB is not available");
    return new IndexedDbStore(wrap(await openRaw(f, name)) as IDBPDatabase);
  }

  private async get<T>(store: StoreName, key: IDBValidKey): Promise<T | null> {
    return orNull((await this.db.get(store, key)) as T | undefined);
  }

  private async all<T>(store: StoreName): Promise<T[]> {
    return (await this.db.getAll(store)) as T[];
  }

  getAccount(): Promise<AccountRecord | null> {
    return this.get("meta", "account");
  }
  async putAccount(account: AccountRecord): Promise<void> {
    await this.db.put("meta", account, "account");
  }

  getVault(vaultId: string): Promise<VaultRecord | null> {
    return this.get("vaults", vaultId);
  }
  listVaults(): Promise<VaultRecord[]> {
    return this.all("vaults");
  }
  async putVault(vault: VaultRecord): Promise<void> {
    await this.db.put("vaults", vault);
  }
  async updateVault(vaultId: string, change: (vault: VaultRecord) => VaultRecord | null): Promise<VaultRecord | null> {
    const tx = this.db.transaction("vaults", "readwrite");
    const held = (await tx.store.get(vaultId)) as VaultRecord | undefined;
    const next = held ? change(held) : null;
    if (next) await tx.store.put(next);
    await tx.done;
    return next;
  }

  /** The vault, its items and its outbox go together or not at all. */
  async deleteVault(vaultId: string): Promise<void> {
    this.dropAhead();
    const tx = this.db.transaction(["vaults", "items", "outbox"], "readwrite");
    const work: Promise<unknown>[] = [tx.objectStore("vaults").delete(vaultId)];
    for (const name of ["items", "outbox"] as const) {
      const index = tx.objectStore(name).index("byVault");
      for (const key of await index.getAllKeys(vaultId)) work.push(tx.objectStore(name).delete(key));
    }
    await Promise.all([...work, tx.done]);
  }

  async getItem(vaultId: string, itemId: string): Promise<StoredItem | null> {
    return orNull(read((await this.db.get("items", [vaultId, itemId])) as StoredItem | undefined));
  }
  async listItems(vaultId: string): Promise<StoredItem[]> {
    const ahead = this.ahead.get(vaultId);
    this.ahead.delete(vaultId);
    const rows = ahead ? await ahead.catch(() => this.readVaultItems(vaultId)) : await this.readVaultItems(vaultId);
    return rows.map((i) => read(i)!);
  }
  readItemsAhead(vaultIds: readonly string[]): void {
    this.dropAhead();
    for (const vaultId of vaultIds) {
      const rows = this.readVaultItems(vaultId);
      rows.catch(() => undefined);
      this.ahead.set(vaultId, rows);
    }
    this.aheadTimer = setTimeout(() => this.dropAhead(), AHEAD_MS);
  }
  private readVaultItems(vaultId: string): Promise<StoredItem[]> {
    return this.db.getAllFromIndex("items", "byVault", vaultId) as Promise<StoredItem[]>;
  }
  /** Before any write of items: what was read ahead would be older than what it wrote. */
  private dropAhead(): void {
    this.ahead.clear();
    if (this.aheadTimer !== null) clearTimeout(this.aheadTimer);
    this.aheadTimer = null;
  }
  async listItemsWithPrefix(vaultId: string, prefix: string): Promise<StoredItem[]> {
    // Item ids are ASCII: every id with the prefix sorts below the prefix and U+FFFF.
    const range = IDBKeyRange.bound([vaultId, prefix], [vaultId, prefix + "\uffff"]);
    return ((await this.db.getAll("items", range)) as StoredItem[]).map((i) => read(i)!);
  }
  async listItemsAwaitingCheck(vaultId: string): Promise<StoredItem[]> {
    return ((await this.db.getAllFromIndex("items", BY_RECHECK, vaultId)) as StoredItem[]).map((i) => read(i)!);
  }
  async getItems(vaultId: string, itemIds: readonly string[]): Promise<(StoredItem | null)[]> {
    if (itemIds.length === 0) return [];
    const tx = this.db.transaction("items", "readonly");
    const raw = unwrap(tx.store);
    // Plain requests: a promise per row would cost more than the read itself.
    const out: (StoredItem | null)[] = new Array(itemIds.length).fill(null);
    itemIds.forEach((itemId, i) => {
      const req = raw.get([vaultId, itemId]);
      req.onsuccess = () => {
        out[i] = orNull(read(req.result as StoredItem | undefined));
      };
    });
    await tx.done;
    return out;
  }
  async putItems(items: readonly StoredItem[]): Promise<void> {
    if (items.length === 0) return;
    this.dropAhead();
    const tx = this.db.transaction("items", "readwrite");
    await writeItems(tx, unwrap(tx.store), items);
  }
  async putVaultItems(vaultId: string, items: readonly StoredItem[]): Promise<boolean> {
    if (items.some((i) => i.vaultId !== vaultId)) throw new TypeError("an item of another vault");
    this.dropAhead();
    const tx = this.db.transaction(["vaults", "items"], "readwrite");
    const held = await tx.objectStore("vaults").count(vaultId);
    if (held === 0) {
      await tx.done;
      return false;
    }
    await writeItems(tx, unwrap(tx.objectStore("items")), items);
    return true;
  }
  async deleteItem(vaultId: string, itemId: string): Promise<void> {
    this.dropAhead();
    await this.db.delete("items", [vaultId, itemId]);
  }

  async listOutbox(): Promise<OutboxEntry[]> {
    const entries = await this.all<OutboxEntry>("outbox");
    // Ids are random, so the key order says nothing about age.
    return entries.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
  }
  async getOutboxEntries(ids: readonly string[]): Promise<(OutboxEntry | null)[]> {
    if (ids.length === 0) return [];
    const tx = this.db.transaction("outbox", "readonly");
    const raw = unwrap(tx.store);
    const out: (OutboxEntry | null)[] = new Array(ids.length).fill(null);
    ids.forEach((id, i) => {
      const req = raw.get(id);
      req.onsuccess = () => {
        out[i] = orNull(req.result as OutboxEntry | undefined);
      };
    });
    await tx.done;
    return out;
  }
  async putOutbox(entry: OutboxEntry): Promise<void> {
    await this.db.put("outbox", entry);
  }
  async putOutboxEntries(entries: readonly OutboxEntry[]): Promise<void> {
    if (entries.length === 0) return;
    const tx = this.db.transaction("outbox", "readwrite");
    const raw = unwrap(tx.store);
    await writeRows(tx, raw, entries, (e) => raw.put(e));
  }
  async deleteOutbox(id: string): Promise<void> {
    await this.db.delete("outbox", id);
  }
  async deleteOutboxEntries(ids: readonly string[]): Promise<void> {
    if (ids.length === 0) return;
    const tx = this.db.transaction("outbox", "readwrite");
    await Promise.all([...ids.map((id) => tx.store.delete(id)), tx.done]);
  }

  listConflicts(): Promise<ConflictRecord[]> {
    return this.all("conflicts");
  }
  async putConflict(conflict: ConflictRecord): Promise<void> {
    await this.db.put("conflicts", conflict);
  }
  async deleteConflict(id: string): Promise<void> {
    await this.db.delete("conflicts", id);
  }

  listAlerts(): Promise<AlertRecord[]> {
    return this.all("alerts");
  }
  async putAlert(alert: AlertRecord): Promise<void> {
    await this.db.put("alerts", alert);
  }
  async deleteAlert(id: string): Promise<void> {
    await this.db.delete("alerts", id);
  }

  async getIdentity(userId: string): Promise<PinnedIdentity | null> {
    return readStoredPin(await this.get("identities", userId));
  }
  async putIdentity(identity: PinnedIdentity): Promise<void> {
    await this.db.put("identities", identity);
  }

  getKv<T = unknown>(key: string): Promise<T | null> {
    return this.get<T>("kv", key);
  }
  async setKv(key: string, value: unknown): Promise<void> {
    await this.db.put("kv", value, key);
  }
  async deleteKv(key: string): Promise<void> {
    await this.db.delete("kv", key);
  }

  async clear(keepKv: readonly string[] = []): Promise<void> {
    this.dropAhead();
    const tx = this.db.transaction([...STORE_NAMES], "readwrite");
    const kv = tx.objectStore("kv");
    const kept = await Promise.all(keepKv.map(async (key) => [key, await kv.get(key)] as const));
    await Promise.all(STORE_NAMES.map((name) => tx.objectStore(name).clear()));
    await Promise.all([...kept.filter(([, value]) => value !== undefined).map(([key, value]) => kv.put(value, key)), tx.done]);
  }

  close(): void {
    this.dropAhead();
    this.db.close();
  }
}
