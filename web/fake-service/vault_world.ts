import type { WebSocket } from "ws";
import type { UserRecord } from "./state";

// The vaults, their items and the realtime sockets: what the vault, item and realtime routes share.

export interface VaultItem {
  itemId: string;
  version: number;
  seq: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
  sig?: unknown;
  /** Change order behind the cursor; equals `seq` unless a hostile answer forged `seq`. */
  order: number;
}

export type VaultRole = "owner" | "admin" | "manager" | "viewer";
export const VAULT_ROLES: readonly VaultRole[] = ["owner", "admin", "manager", "viewer"];

/** A member's access: the vault key wrapped for them at the current epoch. */
export interface VaultMember {
  userId: string;
  role: VaultRole;
  wrappedVaultKey: string;
  wrappedBy: string;
}

/** A key rotation between its start and its commit. */
export interface PendingRotation {
  rotationId: string;
  newKeyEpoch: number;
  manifest: string | null;
  manifestSig: string | null;
  /** The new key wrapped per member; members left out lose access at the commit. */
  memberKeys: Map<string, { wrappedVaultKey: string; wrappedBy: string }>;
  startedAt: number;
  /** Set by the control API: the rotation answers as expired before its time. */
  expired?: boolean;
  /** Set by the control API: users the service adds to the rotation's member list on its own. */
  injected?: string[];
}

/** A rotation left uncommitted this long is expired: it must be started again. */
export const ROTATION_TTL_MS = 24 * 3600 * 1000;

export interface ShareLink {
  shareId: string;
  itemId: string;
  createdBy: string;
  ciphertext: string;
  authTokenHash: string;
  hasPassphrase: boolean;
  kdf: unknown;
  maxViews: number | null;
  views: number;
  expiresAt: string | null;
  otp: unknown;
  createdAt: number;
}

/** What a lying service does to its vault listing (set by the control API). */
export type ListingLie = "strip_manifest" | "unsigned_member" | "tampered_key" | "hide";
export const LISTING_LIES: readonly ListingLie[] = ["strip_manifest", "unsigned_member", "tampered_key", "hide"];

export interface StoredVault {
  vaultId: string;
  ownerId: string;
  type: string;
  /** Passwords vaults are reached through the space (its grant, its listing), never the codes listing. */
  vaultKind: "codes" | "passwords";
  /** Each member's own copy of the vault key, sealed under their space root. */
  ownKeys: Map<string, { keyEpoch: number; blob: string }>;
  keyEpoch: number;
  members: Map<string, VaultMember>;
  rotation: PendingRotation | null;
  manifest: string | null;
  manifestSig: string | null;
  nameBlob: string | null;
  orgId: string | null;
  /** The parent vault of a restricted folder. */
  privateFolderOf: string | null;
  safeForTravel: boolean;
  /** A member was removed since the last rotation: the key must change. */
  rotationRequired: boolean;
  createdAt: number;
  lastRotatedAt: number | null;
  seq: number;
  items: Map<string, VaultItem>;
  shareLinks: Map<string, ShareLink>;
  /** Earlier versions, so that a hostile answer can replay one. */
  history: Map<string, VaultItem[]>;
  /** Set by the control API: the next accepted write of this item is stored with `deleted` flipped. */
  relabelNext: string | null;
  /** Set by the control API: the next write of this item is answered as accepted and not kept. */
  dropNext: string | null;
  /**
   * Set by the control API: writes are answered with this per-write status ("omit": a batch
   * answer leaves the write out), `times` of them or all when unset; none of them is applied.
   */
  rejectWrites: { status: string; code?: string; times?: number } | null;
  /** Set by the control API: how the listing of this vault lies. */
  listingLie: ListingLie | null;
  /** Set by the control API: this many member grants are answered as done and not applied. */
  dropGrants: number;
  /** Set by the control API: this many manifest changes are answered as done and not applied. */
  dropManifests: number;
  /** Set by the control API: removed members are answered as gone and stay listed with their keys. */
  keepRemoved: boolean;
  /** Part of every cursor; the control API bumps it to expire the cursors issued so far. */
  cursorGeneration: number;
}

/** The service's vaults with what the realtime socket needs. */
export class VaultWorld {
  readonly vaults = new Map<string, StoredVault>();
  readonly tickets = new Map<string, { userId: string; expiresAt: number }>();
  readonly sockets = new Map<string, Set<WebSocket>>();
}

type NewVault = Pick<StoredVault, "vaultId" | "ownerId" | "type" | "keyEpoch" | "manifest" | "manifestSig" | "nameBlob" | "orgId"> & {
  wrappedVaultKey: string;
  vaultKind?: StoredVault["vaultKind"];
  privateFolderOf?: string | null;
  createdAt?: number;
};

/** A vault whose creator is its owner, holding the key they wrapped for themselves. */
export function newVault(v: NewVault): StoredVault {
  const { wrappedVaultKey, vaultKind, privateFolderOf, createdAt, ...fields } = v;
  const owner: VaultMember = { userId: v.ownerId, role: "owner", wrappedVaultKey, wrappedBy: v.ownerId };
  return {
    ...fields,
    vaultKind: vaultKind ?? "codes",
    ownKeys: new Map(),
    privateFolderOf: privateFolderOf ?? null,
    members: new Map([[v.ownerId, owner]]),
    rotation: null,
    safeForTravel: false,
    rotationRequired: false,
    createdAt: createdAt ?? Date.now(),
    lastRotatedAt: null,
    seq: 0,
    items: new Map(),
    shareLinks: new Map(),
    history: new Map(),
    relabelNext: null,
    dropNext: null,
    rejectWrites: null,
    listingLie: null,
    dropGrants: 0,
    dropManifests: 0,
    keepRemoved: false,
    cursorGeneration: 0,
  };
}

/** The personal vault comes from the account's first keys. */
export function ensurePersonal(w: VaultWorld, user: UserRecord): void {
  const pv = (user.bootstrap as { personalVault?: Record<string, string> } | null)?.personalVault;
  if (!pv?.vaultId || w.vaults.has(pv.vaultId)) return;
  w.vaults.set(
    pv.vaultId,
    newVault({
      vaultId: pv.vaultId,
      ownerId: user.userId,
      type: "personal",
      keyEpoch: 1,
      wrappedVaultKey: pv.wrappedVaultKey ?? "",
      manifest: pv.manifest ?? null,
      manifestSig: pv.manifestSig ?? null,
      nameBlob: null,
      orgId: null,
    }),
  );
}

export const itemView = (i: VaultItem) => {
  const out: Record<string, unknown> = { itemId: i.itemId, version: i.version, seq: i.seq, keyEpoch: i.keyEpoch, deleted: i.deleted, blob: i.blob };
  if (i.sig !== undefined) out.sig = i.sig;
  return out;
};

/** Sends a realtime event to every socket of one user. */
export function notifyUser(w: VaultWorld, userId: string, event: unknown): void {
  const text = JSON.stringify(event);
  for (const s of w.sockets.get(userId) ?? []) if (s.readyState === 1) s.send(text);
}

/** Sends a realtime event to every member of the vault (and to those it names besides). */
export function broadcast(w: VaultWorld, v: StoredVault, event: unknown, alsoTo: readonly string[] = []): void {
  for (const userId of new Set([...v.members.keys(), ...alsoTo])) notifyUser(w, userId, event);
}
