import type { VaultRole } from "../crypto";

/** The signed-in account as this device knows it (store `meta`, key "account"). */
export interface AccountRecord {
  userId: string;
  email: string;
  kdfVersion: number;
  /** base64url */
  salt: string;
  keysVersion: number;
  identityVersion: number;
  pkX25519: string;
  pkEd25519: string;
  wrappedIdentity: string;
  personalVaultId: string;
  /** Only when the KDF version uses a Secret Key. */
  secretKeyVersion?: number;
}

export interface PendingKey {
  keyEpoch: number;
  wrappedVaultKey: string;
  wrappedBy: string;
}

export type VaultBlock = null | "manifest" | "pending_trust";

export interface VaultRecord {
  vaultId: string;
  type: "personal" | (string & {});
  role: VaultRole;
  keyEpoch: number;
  state: string | null;
  wrappedVaultKey: string;
  wrappedBy: string;
  pendingKey: PendingKey | null;
  manifest: string | null;
  manifestSig: string | null;
  manifestHash: string | null;
  nameBlob: string | null;
  orgId: string | null;
  rotationRequired: boolean;
  safeForTravel: boolean;
  cursor: string | null;
  lastSeq: number;
  lastSyncAt: string | null;
  blocked: VaultBlock;
}

/** A cached record of a vault; the sync engine owns the other members. */
export interface StoredItem {
  vaultId: string;
  itemId: string;
  [member: string]: unknown;
}

/** A queued write; `createdAt` orders the queue. */
export interface OutboxEntry {
  id: string;
  vaultId: string;
  createdAt: string;
  [member: string]: unknown;
}

export interface ConflictRecord {
  id: string;
  [member: string]: unknown;
}

export interface AlertRecord {
  id: string;
  at: string;
  kind: string;
  vaultId: string | null;
  itemId: string | null;
  detail: string | null;
}

export type PinMethod = "numeric" | "qr" | "manifest" | "tofu";
export type PinContext = "contact" | "guardian" | "vault_member";

/** A user's pinned keys (store `identities`, one per user id). */
export interface PinnedIdentity {
  userId: string;
  identityVersion: number;
  /** base64url */
  pkX25519: string;
  /** base64url */
  pkEd25519: string;
  verified: boolean;
  /** ISO text, null while not verified. */
  verifiedAt: string | null;
  method: PinMethod;
  /** Sorted, no repeats. */
  contexts: PinContext[];
  /** Unix milliseconds. */
  pinnedAt: number;
  /** ISO text: when other keys were first presented for this user. */
  changedDetectedAt?: string;
}
