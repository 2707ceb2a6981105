import type { ItemAttestation } from "../crypto";
import type { QueuedBody } from "./outbox_core";
import type { ConflictReason } from "./record_kind";

export { BATCH_SIZE } from "./batches";
export type { ConflictReason } from "./record_kind";

export const PAGE_SIZE = 500;
export const MAX_FLUSH_PASSES = 5;
export const CONFLICT_RETENTION_MS = 30 * 24 * 60 * 60 * 1000;
export const DECODER_VERSION = 2;
export const POLL_INTERVAL_MS = 60_000;
export const PING_INTERVAL_MS = 240_000;
export const MAX_RECONNECT_MS = 60_000;
export const MAX_OUTBOX_BACKOFF_MS = 300_000;
export const DEFAULT_ITEM_LIMIT = 10_000;

/** 1 s, 2 s, 4 s … capped at 5 minutes. */
export function outboxBackoffMs(attempts: number): number {
  return Math.min(MAX_OUTBOX_BACKOFF_MS, 1000 * 2 ** Math.max(0, attempts - 1));
}

export function reconnectDelayMs(attempts: number, maxMs = MAX_RECONNECT_MS): number {
  return Math.min(maxMs, 1000 * 2 ** Math.max(0, attempts - 1));
}

/** An item as the service lists it. */
export interface ServerItem {
  itemId: string;
  version: number;
  seq: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: ItemAttestation | null;
}

export interface ItemVersion {
  version: number;
  seq: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: ItemAttestation | null;
}

export interface SyncedItem extends ItemVersion {
  vaultId: string;
  itemId: string;
  maxVersionSeen: number;
  verified: boolean;
  previous: ItemVersion | null;
  unsupported: boolean;
}

export interface QueuedWrite extends QueuedBody {
  id: string;
  vaultId: string;
  itemId: string;
  /** ISO text: the store orders the queue by it. */
  createdAt: string;
  attempts: number;
  nextAttemptAt: number;
  lastError: string | null;
}


export interface StoredConflict {
  id: string;
  vaultId: string;
  itemId: string;
  at: string;
  expiresAt: string;
  reason: ConflictReason;
  discarded: { version: number; keyEpoch: number; blob: string; source: "local" | "remote" };
}

/** A record as the rest of the client sees it: the stored item or its queued change. */
export interface EffectiveItem {
  vaultId: string;
  itemId: string;
  version: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: ItemAttestation | null;
  verified: boolean;
  unsupported: boolean;
  pending: boolean;
}

export interface FlushResult {
  sent: number;
  conflicts: number;
  failed: number;
  remaining: number;
}

export interface WriteResult {
  itemId: string;
  status: string;
  version?: number;
  seq?: number;
  code?: string;
  current?: ServerItem | null;
}
