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

export interface StoredVault {
  vaultId: string;
  ownerId: string;
  type: string;
  keyEpoch: number;
  wrappedVaultKey: string;
  manifest: string | null;
  manifestSig: string | null;
  nameBlob: string | null;
  orgId: string | null;
  seq: number;
  items: Map<string, VaultItem>;
  /** Earlier versions, so that a hostile answer can replay one. */
  history: Map<string, VaultItem[]>;
  /** Set by the control API: the next accepted write of this item is stored with `deleted` flipped. */
  relabelNext: string | null;
  /** Set by the control API: every write is answered with this per-write status. */
  rejectWrites: { status: string; code?: string } | null;
  /** Part of every cursor; the control API bumps it to expire the cursors issued so far. */
  cursorGeneration: number;
}

/** The service's vaults with what the realtime socket needs. */
export class VaultWorld {
  readonly vaults = new Map<string, StoredVault>();
  readonly tickets = new Map<string, { userId: string; expiresAt: number }>();
  readonly sockets = new Map<string, Set<WebSocket>>();
}

export function newVault(v: Omit<StoredVault, "seq" | "items" | "history" | "relabelNext" | "rejectWrites" | "cursorGeneration">): StoredVault {
  return { ...v, seq: 0, items: new Map(), history: new Map(), relabelNext: null, rejectWrites: null, cursorGeneration: 0 };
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

export function broadcast(w: VaultWorld, userId: string, event: unknown): void {
  const text = JSON.stringify(event);
  for (const s of w.sockets.get(userId) ?? []) if (s.readyState === 1) s.send(text);
}
