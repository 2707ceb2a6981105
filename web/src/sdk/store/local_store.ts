import type { AccountRecord, AlertRecord, ConflictRecord, OutboxEntry, PinnedIdentity, StoredItem, VaultRecord } from "./records";

/** What the client asks of its local store; an `IndexedDbStore` or anything with the same operations. */
export interface LocalStore {
  getAccount(): Promise<AccountRecord | null>;
  putAccount(account: AccountRecord): Promise<void>;
  getVault(vaultId: string): Promise<VaultRecord | null>;
  listVaults(): Promise<VaultRecord[]>;
  putVault(vault: VaultRecord): Promise<void>;
  /**
   * Reads the vault and writes what `change` makes of it in one transaction; nothing when the vault
   * is gone (a write from a read made before a wipe would bring it back). The written record, or null.
   */
  updateVault(vaultId: string, change: (vault: VaultRecord) => VaultRecord | null): Promise<VaultRecord | null>;
  deleteVault(vaultId: string): Promise<void>;
  getItem(vaultId: string, itemId: string): Promise<StoredItem | null>;
  /** The items of those ids, null where absent, in the order asked, read in one transaction. */
  getItems(vaultId: string, itemIds: readonly string[]): Promise<(StoredItem | null)[]>;
  listItems(vaultId: string): Promise<StoredItem[]>;
  /**
   * Starts reading the items of these vaults, for their next listing to take (an unlock reads them
   * while the key is derived); a write of any item before that listing makes it read again.
   */
  readItemsAhead(vaultIds: readonly string[]): void;
  /** The vault's items whose id starts with `prefix`, in id order, read without the others. */
  listItemsWithPrefix(vaultId: string, prefix: string): Promise<StoredItem[]>;
  /** The vault's items whose `verified` is not true or that are `unsupported`: what an unlock re-checks. */
  listItemsAwaitingCheck(vaultId: string): Promise<StoredItem[]>;
  /** All of them in one transaction, or none. */
  putItems(items: readonly StoredItem[]): Promise<void>;
  /** One vault's items, all or none, in the same transaction as a look at its record: nothing is
   * written once the vault is gone (a wipe while a pull was under way). False then. */
  putVaultItems(vaultId: string, items: readonly StoredItem[]): Promise<boolean>;
  deleteItem(vaultId: string, itemId: string): Promise<void>;
  listOutbox(): Promise<OutboxEntry[]>;
  /** The entries of those ids, null where absent, in the order asked, read in one transaction. */
  getOutboxEntries(ids: readonly string[]): Promise<(OutboxEntry | null)[]>;
  putOutbox(entry: OutboxEntry): Promise<void>;
  /** Several entries in one transaction. */
  putOutboxEntries(entries: readonly OutboxEntry[]): Promise<void>;
  deleteOutbox(id: string): Promise<void>;
  /** Several entries in one transaction. */
  deleteOutboxEntries(ids: readonly string[]): Promise<void>;
  listConflicts(): Promise<ConflictRecord[]>;
  putConflict(conflict: ConflictRecord): Promise<void>;
  deleteConflict(id: string): Promise<void>;
  listAlerts(): Promise<AlertRecord[]>;
  putAlert(alert: AlertRecord): Promise<void>;
  deleteAlert(id: string): Promise<void>;
  getIdentity(userId: string): Promise<PinnedIdentity | null>;
  putIdentity(identity: PinnedIdentity): Promise<void>;
  getKv<T = unknown>(key: string): Promise<T | null>;
  setKv(key: string, value: unknown): Promise<void>;
  deleteKv(key: string): Promise<void>;
  /** Empties every store in one transaction, keeping the values of the kv keys given. */
  clear(keepKv?: readonly string[]): Promise<void>;
  close(): void;
}
