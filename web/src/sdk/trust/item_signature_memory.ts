import { higherRole, isVaultRole, manifestRole, type MembershipManifest, type VaultRole } from "../crypto";
import type { RoleAnswer } from "./item_signature_verdict";

/** The key-value part of the local store. */
export interface KvStore {
  getKv(key: string): Promise<unknown>;
  setKv(key: string, value: unknown): Promise<void>;
  deleteKv(key: string): Promise<void>;
}

/** keyEpoch (decimal text) -> userId -> the highest role any accepted manifest of that epoch gave. */
export type Roster = Record<string, Record<string, VaultRole>>;

const signedKey = (vaultId: string) => "itemsig.signed." + vaultId;
const rosterKey = (vaultId: string) => "itemsig.roster." + vaultId;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Itemid -> highest version seen signed; a damaged entry reads as empty. */
export async function signedVersions(store: KvStore, vaultId: string): Promise<Record<string, number>> {
  const raw = await store.getKv(signedKey(vaultId));
  const out: Record<string, number> = {};
  if (!isRecord(raw)) return out;
  for (const [itemId, v] of Object.entries(raw)) if (typeof v === "number" && Number.isSafeInteger(v)) out[itemId] = v;
  return out;
}

/** Only upwards: a stripped signature later must not lower what this device has seen. */
export async function rememberSignedVersions(
  store: KvStore,
  vaultId: string,
  items: readonly { itemId: string; version: number; sig?: unknown }[],
): Promise<void> {
  const seen = await signedVersions(store, vaultId);
  let changed = false;
  for (const item of items) {
    if (item.sig === undefined || item.sig === null || !Number.isSafeInteger(item.version)) continue;
    if (item.version > (seen[item.itemId] ?? 0)) {
      seen[item.itemId] = item.version;
      changed = true;
    }
  }
  if (changed) await store.setKv(signedKey(vaultId), seen);
}

async function readRoster(store: KvStore, vaultId: string): Promise<Roster> {
  const raw = await store.getKv(rosterKey(vaultId));
  const out: Roster = {};
  if (!isRecord(raw)) return out;
  for (const [epoch, users] of Object.entries(raw)) {
    if (!isRecord(users)) continue;
    const roles: Record<string, VaultRole> = {};
    for (const [userId, role] of Object.entries(users)) if (isVaultRole(role)) roles[userId] = role;
    out[epoch] = roles;
  }
  return out;
}

/** Folds an accepted manifest into the roster (roles only rise) and gives the roster back. */
export async function rosterAt(store: KvStore, vaultId: string, manifest: MembershipManifest): Promise<Roster> {
  const roster = await readRoster(store, vaultId);
  const epoch = String(manifest.keyEpoch);
  const roles = roster[epoch] ?? {};
  let changed = roster[epoch] === undefined;
  for (const m of manifest.members) {
    const next = higherRole(roles[m.userId], m.role)!;
    if (next !== roles[m.userId]) {
      roles[m.userId] = next;
      changed = true;
    }
  }
  roster[epoch] = roles;
  if (changed) await store.setKv(rosterKey(vaultId), roster);
  return roster;
}

/** The role at that epoch when the roster knows the epoch, else the role in the current manifest. */
export function roleAtEpoch(roster: Roster, manifest: MembershipManifest, keyEpoch: number, userId: string): RoleAnswer {
  const atEpoch = roster[String(keyEpoch)];
  if (atEpoch) return atEpoch[userId] ?? "none";
  return manifestRole(manifest, userId) ?? "none";
}

export async function forgetItemSignatures(store: KvStore, vaultId: string): Promise<void> {
  await store.deleteKv(signedKey(vaultId));
  await store.deleteKv(rosterKey(vaultId));
}
