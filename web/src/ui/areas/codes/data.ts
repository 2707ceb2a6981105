// The codes area's data: one cache per client, shared by every page of the area. It reloads 80 ms
// after the last of a burst of changes, applies a reload unless a newer one was applied first, and on lock
// drops everything and overwrites the secrets it held. A sync that changed no code (its time, an
// alert) reloads only the vaults and alerts: opening every code again costs seconds in a big vault.
import { useEffect, useState, useSyncExternalStore } from "react";

import type { Client } from "../../../sdk/client";
import type { CodeEntry, ItemRef, VaultSummary } from "../../../sdk/codes/vault_service";
import { defaultPreferences, type PreferencesItem } from "../../../sdk/codes";
import { memzero } from "../../../sdk/crypto";
import type { SessionSnapshot } from "../../../sdk/session/snapshot";
import type { AlertRecord } from "../../../sdk/store/records";
import { clearHandover } from "./handover";

export const RELOAD_DEBOUNCE_MS = 80;
export const RELOAD_EVENTS = ["itemsChanged", "vaultsChanged", "alert", "conflict", "writeRejected"] as const;
/** Replaced lists stay readable this many reloads (a page may still hold one), then are wiped. */
const KEEP_REPLACED = 2;

type FolderTreeView = Awaited<ReturnType<Client["vaults"]["folderTrees"]>>[number];

export interface CodesData {
  status: "loading" | "ready" | "error";
  vaults: VaultSummary[];
  entries: CodeEntry[];
  prefs: PreferencesItem;
  alerts: AlertRecord[];
  foldersEnabled: boolean;
  folderTrees: FolderTreeView[];
  /** Counts applied reloads; 0 until the first one. */
  loads: number;
}

const EMPTY: CodesData = Object.freeze({
  status: "loading",
  vaults: [],
  entries: [],
  prefs: defaultPreferences(0),
  alerts: [],
  foldersEnabled: false,
  folderTrees: [],
  loads: 0,
}) as CodesData;

export function wipeEntries(entries: readonly CodeEntry[]): void {
  for (const e of entries) memzero(e.item.secret);
}

interface SyncMark {
  pending: number;
  lastSyncAt: string | null;
  alerts: number;
}

const refKey = (r: ItemRef) => `${r.vaultId}/${r.itemId}`;

const markOf = (s: SessionSnapshot): SyncMark => ({ pending: s.sync.pending, lastSyncAt: s.sync.lastSyncAt, alerts: s.alerts });

export class CodesCache {
  private data: CodesData = EMPTY;
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** Whether the scheduled reload opens the codes too, or reads only the vaults and alerts. */
  private scheduledCodes = false;
  /** Reloads under way: a page opened meanwhile need not start another. */
  private running = 0;
  /**
   * Codes moved to another vault from this window, by their old place, and where each went (null while
   * its move runs): a page still on the old place follows the code instead of calling it gone.
   */
  private readonly moves = new Map<string, ItemRef | null>();
  private seq = 0;
  /** The newest reload applied: one that ends after it is stale. */
  private applied = 0;
  private replaced: CodeEntry[][] = [];
  private mark: SyncMark;
  private unlocked: boolean;
  private readonly stops: (() => void)[] = [];
  /** Each item id's display name, kept for the list of pending changes. */
  readonly names = new Map<string, string>();

  constructor(private readonly client: Client) {
    const snap = client.session.getSnapshot();
    this.mark = markOf(snap);
    this.unlocked = snap.status === "unlocked";
    for (const name of RELOAD_EVENTS) this.stops.push(client.events.on(name, () => this.schedule()));
    this.stops.push(client.session.subscribe((s) => this.onSession(s)));
    if (this.unlocked) void this.reload();
  }

  getSnapshot = (): CodesData => this.data;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }

  private onSession(s: SessionSnapshot): void {
    const unlocked = s.status === "unlocked";
    if (!unlocked) {
      if (this.unlocked || this.data !== EMPTY) this.drop();
      this.unlocked = false;
      this.mark = markOf(s);
      return;
    }
    const mark = markOf(s);
    // Queued writes sent or added change the codes' pending marks; the rest leaves the codes as they are.
    const codes = mark.pending !== this.mark.pending;
    const changed = codes || mark.lastSyncAt !== this.mark.lastSyncAt || mark.alerts !== this.mark.alerts;
    this.mark = mark;
    if (!this.unlocked) {
      this.unlocked = true;
      void this.reload();
    } else if (changed) this.schedule(codes);
  }

  /** A reload 80 ms after the last call; a burst gives one, of the codes too if any call asked for them. */
  schedule(codes = true): void {
    if (!this.unlocked) return;
    this.scheduledCodes ||= codes;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      const full = this.scheduledCodes;
      this.scheduledCodes = false;
      void (full ? this.reload() : this.reloadVaults());
    }, RELOAD_DEBOUNCE_MS);
  }

  /** Whether a reload is under way. */
  loading(): boolean {
    return this.running > 0;
  }

  /** Whether a reload is under way or asked for: a code just written elsewhere may not be in the data yet. */
  settling(): boolean {
    return this.running > 0 || this.timer !== null;
  }

  /** A code's move to another vault begins; `moved` says how it ended. */
  moving(from: ItemRef): void {
    this.moves.set(refKey(from), null);
  }

  /** Where a moved code went, or null when it stayed where it was. */
  moved(from: ItemRef, to: ItemRef | null): void {
    if (to) this.moves.set(refKey(from), to);
    else this.moves.delete(refKey(from));
  }

  /** Where the code once at this place was moved from this window: null while it moves, undefined if it never did. */
  movedTo(from: ItemRef): ItemRef | null | undefined {
    return this.moves.get(refKey(from));
  }

  /**
   * Loads everything again. An older reload that ends first is still applied: waiting for the newest
   * would show nothing while changes keep coming faster than a big vault opens.
   */
  async reload(): Promise<void> {
    if (!this.client.session.isUnlocked()) return;
    const seq = ++this.seq;
    const vaults = this.client.vaults;
    this.running++;
    try {
      // Each vault is read and opened once for both its codes and its folder tree.
      const [list, { entries, folderTrees }, prefs, alerts] = await Promise.all([
        vaults.list(),
        vaults.listItemsAndTrees(),
        vaults.getPreferences().catch(() => defaultPreferences(0)),
        this.client.alerts().catch(() => [] as AlertRecord[]),
      ]);
      const foldersEnabled = vaults.foldersEnabled();
      if (seq <= this.applied || !this.client.session.isUnlocked()) {
        wipeEntries(entries);
        return;
      }
      this.applied = seq;
      const kept = this.keepUnchanged(entries);
      for (const e of kept) this.names.set(e.ref.itemId, e.item.issuer.trim() || e.item.account.trim());
      const live = new Set(kept);
      this.retire(this.data.entries.filter((e) => !live.has(e)));
      this.data = { status: "ready", vaults: list, entries: kept, prefs, alerts, foldersEnabled, folderTrees, loads: this.data.loads + 1 };
      this.tell();
    } catch {
      if (seq <= this.applied) return;
      // What was shown stays; an error only when nothing was ever loaded. A page waiting for this reload
      // (settling) is told it ended all the same.
      this.data = this.data.loads === 0 ? { ...this.data, status: "error" } : { ...this.data };
      this.tell();
    } finally {
      this.running--;
    }
  }

  /** The vaults and alerts read again, the codes kept: a reload of the codes that ends later still applies. */
  private async reloadVaults(): Promise<void> {
    if (!this.client.session.isUnlocked()) return;
    const seq = ++this.seq;
    try {
      const [list, alerts] = await Promise.all([this.client.vaults.list(), this.client.alerts().catch(() => [] as AlertRecord[])]);
      // Before the first load there is nothing to keep; after a lock the data is gone.
      if (seq <= this.applied || this.data.loads === 0 || !this.client.session.isUnlocked()) return;
      this.data = { ...this.data, vaults: list, alerts };
      this.tell();
    } catch {
      /* what is shown stays */
    }
  }

  /**
   * The shown entry in place of a fresh copy of the same stored version (a sync that changed
   * nothing, or another code's change, opens every code again): one decrypted copy of each code is
   * held, not one per reload, and the fresh copy's secret is overwritten at once.
   */
  private keepUnchanged(entries: CodeEntry[]): CodeEntry[] {
    if (this.data.entries.length === 0) return entries;
    const shown = new Map(this.data.entries.map((e) => [`${e.ref.vaultId}/${e.ref.itemId}`, e] as const));
    return entries.map((e) => {
      const old = shown.get(`${e.ref.vaultId}/${e.ref.itemId}`);
      // A queued change keeps its version through further edits: only stored versions are compared.
      if (!old || old.pending || e.pending || old.version !== e.version || old.folderId !== e.folderId || old.folderPath.join("\0") !== e.folderPath.join("\0")) return e;
      memzero(e.item.secret);
      return old;
    });
  }

  private retire(entries: CodeEntry[]): void {
    // Pushed even when empty: the count is of reloads.
    this.replaced.push(entries);
    while (this.replaced.length > KEEP_REPLACED) wipeEntries(this.replaced.shift()!);
  }

  private drop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.moves.clear();
    // Reloads begun before the lock are stale.
    this.applied = ++this.seq;
    wipeEntries(this.data.entries);
    for (const list of this.replaced) wipeEntries(list);
    this.replaced = [];
    this.names.clear();
    clearHandover();
    this.data = EMPTY;
    this.tell();
  }

  /** Puts a changed preferences item in place at once, before the reload that follows the write. */
  setPrefs(prefs: PreferencesItem): void {
    this.data = { ...this.data, prefs };
    this.tell();
  }

  dispose(): void {
    for (const stop of this.stops.splice(0)) stop();
    this.drop();
  }
}

const caches = new WeakMap<Client, CodesCache>();

export function codesCache(client: Client): CodesCache {
  let cache = caches.get(client);
  if (!cache) {
    cache = new CodesCache(client);
    caches.set(client, cache);
  }
  return cache;
}

export function useCodesData(client: Client): CodesData {
  const cache = codesCache(client);
  const data = useSyncExternalStore(cache.subscribe, cache.getSnapshot);
  useEffect(() => {
    // A page opened before the first load asks for one (the session may have unlocked meanwhile).
    if (cache.getSnapshot().loads === 0 && !cache.loading()) void cache.reload();
  }, [cache]);
  return data;
}

/** The codes records still waiting in the outbox (preferences left out), read while `active`. */
export function usePendingChanges(client: Client, data: CodesData, active: boolean) {
  const [rows, setRows] = useState<{ key: string; kind: string; name: string }[]>([]);
  useEffect(() => {
    if (!active) {
      setRows([]);
      return;
    }
    let live = true;
    const codeVaults = new Set(data.vaults.map((v) => v.vaultId));
    const names = codesCache(client).names;
    void client.wiring.store
      .listOutbox()
      .then((list) => {
        if (!live) return;
        setRows(
          list
            .filter((o) => codeVaults.has(o.vaultId) && o.itemId !== "preferences" && typeof o.itemId === "string")
            .map((o) => ({
              key: o.id,
              kind: o.deleted === true ? "Eliminado" : o.baseVersion === 0 ? "Nuevo" : "Editado",
              name: names.get(o.itemId as string) || "un código",
            })),
        );
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [client, data, active]);
  return rows;
}
