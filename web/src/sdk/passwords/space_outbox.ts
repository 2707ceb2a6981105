import type { AuditLabel } from "../api/schema";
import { isPlainObject } from "../api/errors";
import type { ItemAttestation } from "../crypto";
import type { LocalStore } from "../store/local_store";
import { AsyncLock } from "../sync/single_flight";
import type { RecordKindName } from "./records";

/** The body of PUT /v1/vaults/{vaultId}/items/{itemId}, and of one element of a batch. */
export interface RecordWrite {
  baseVersion: number;
  version: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: ItemAttestation;
  auditLabel?: AuditLabel;
}

export interface OutboxEntry {
  vaultId: string;
  itemId: string;
  body: RecordWrite;
}

export interface ParkedWrite {
  vaultId: string;
  itemId: string;
  deleted: boolean;
  kind: RecordKindName;
  identityVersion: number;
  sealed: string;
}

export const OUTBOX_KV = "space.outbox";
export const PARKED_KV = "space.outbox.parked";

const count = (v: unknown, min: number) => typeof v === "number" && Number.isSafeInteger(v) && v >= min;

function isEntry(v: unknown): v is OutboxEntry {
  if (!isPlainObject(v) || typeof v.vaultId !== "string" || typeof v.itemId !== "string" || !isPlainObject(v.body)) return false;
  const b = v.body;
  return count(b.baseVersion, 0) && b.version === (b.baseVersion as number) + 1 && count(b.keyEpoch, 0) && typeof b.deleted === "boolean" && typeof b.blob === "string";
}

function isParked(v: unknown): v is ParkedWrite {
  return (
    isPlainObject(v) &&
    typeof v.vaultId === "string" &&
    typeof v.itemId === "string" &&
    typeof v.deleted === "boolean" &&
    (v.kind === "login" || v.kind === "folder") &&
    count(v.identityVersion, 1) &&
    typeof v.sealed === "string"
  );
}

export const sameRecord = (a: { vaultId: string; itemId: string }, b: { vaultId: string; itemId: string }) => a.vaultId === b.vaultId && a.itemId === b.itemId;

/**
 * The space's outbox and its parked writes, each one kv list. Every read-modify-write of
 * either runs under one lock, so a write queued while a flush is at the service is never
 * overwritten by the list the flush read before.
 */
export class SpaceOutbox {
  private readonly lock = new AsyncLock();

  constructor(private readonly store: LocalStore) {}

  async entries(): Promise<OutboxEntry[]> {
    const raw = await this.store.getKv<unknown>(OUTBOX_KV);
    return Array.isArray(raw) ? raw.filter(isEntry) : [];
  }

  async parked(): Promise<ParkedWrite[]> {
    const raw = await this.store.getKv<unknown>(PARKED_KV);
    return Array.isArray(raw) ? raw.filter(isParked) : [];
  }

  /** Runs `change` on the current lists and stores what it returns, holding the lock. */
  update<T>(change: (lists: { outbox: OutboxEntry[]; parked: ParkedWrite[] }) => T | Promise<T>): Promise<T> {
    return this.lock.run(async () => {
      const lists = { outbox: await this.entries(), parked: await this.parked() };
      const outboxBefore = JSON.stringify(lists.outbox);
      const parkedBefore = JSON.stringify(lists.parked);
      const out = await change(lists);
      if (JSON.stringify(lists.outbox) !== outboxBefore) await this.save(OUTBOX_KV, lists.outbox);
      if (JSON.stringify(lists.parked) !== parkedBefore) await this.save(PARKED_KV, lists.parked);
      return out;
    });
  }

  private async save(key: string, list: unknown[]): Promise<void> {
    if (list.length === 0) await this.store.deleteKv(key);
    else await this.store.setKv(key, list);
  }

  /**
   * At most one entry per record: a write replaces the one queued before it, unless
   * `mayReplace` says the queued one is the newer. The writes left out as older than the queued one.
   */
  put(entries: readonly OutboxEntry[], mayReplace: (held: OutboxEntry, incoming: OutboxEntry) => boolean = () => true): Promise<Set<OutboxEntry>> {
    return this.update(({ outbox }) => {
      const older = new Set<OutboxEntry>();
      for (const e of entries) {
        const i = outbox.findIndex((x) => sameRecord(x, e));
        if (i < 0) outbox.push(e);
        else if (mayReplace(outbox[i]!, e)) outbox[i] = e;
        else older.add(e);
      }
      return older;
    });
  }
}
