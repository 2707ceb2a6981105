import { SdkError } from "../api/errors";
import { base64urlDecode, base64urlEncode, decodeBlobHeader, decryptItem, encryptItem } from "../crypto";
import { codePointLength } from "./folder";

// The encrypted name record a vault carries in its `nameBlob`: the same record in both spaces.

export const NAME_ITEM_ID = "vault-name";
const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;
const USER_RE = /^[A-Za-z0-9_-]{1,128}$/;
const distinctSorted = (ids: readonly string[]) => [...new Set(ids)].sort();

export interface NameRecord {
  name: string | null;
  newFoldersPrivate: boolean;
  parentVaultId: string | null;
  parentFolderId: string | null;
  inheritedAdmins: string[];
}

export function readNameRecord(raw: unknown): NameRecord {
  const o = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const parentVaultId = typeof o.parentVaultId === "string" && ID_RE.test(o.parentVaultId) ? o.parentVaultId : null;
  const parentFolderId = parentVaultId && typeof o.parentFolderId === "string" && ID_RE.test(o.parentFolderId) ? o.parentFolderId : null;
  const admins = parentVaultId && Array.isArray(o.inheritedAdmins) ? distinctSorted(o.inheritedAdmins.filter((u): u is string => typeof u === "string" && USER_RE.test(u))) : [];
  return {
    name: typeof o.name === "string" ? o.name : null,
    newFoldersPrivate: !parentVaultId && o.newFoldersPrivate === true,
    parentVaultId,
    parentFolderId,
    inheritedAdmins: admins,
  };
}

/** Opens a name blob with the key of the epoch its header names; null when it does not open. */
export function openVaultName(vaultId: string, nameBlob: string, key: (keyEpoch: number) => Uint8Array | null): NameRecord | null {
  try {
    const blob = base64urlDecode(nameBlob);
    const keyEpoch = decodeBlobHeader(blob).keyEpoch;
    const k = key(keyEpoch);
    if (!k) return null;
    const r = decryptItem(k, { vaultId, itemId: NAME_ITEM_ID, itemVersion: 1, keyEpoch }, blob);
    return r.status === "ok" ? readNameRecord(r.item) : null;
  } catch {
    return null;
  }
}

export function sealVaultName(key: Uint8Array, vaultId: string, keyEpoch: number, fields: Record<string, unknown>): string {
  return base64urlEncode(encryptItem(key, { vaultId, itemId: NAME_ITEM_ID, itemVersion: 1, keyEpoch }, { ...fields, schema: 1 }));
}


/** The name record of a plain shared vault. */
export function vaultMeta(name: string, meta: { newFoldersPrivate?: boolean } = {}): Record<string, unknown> {
  return meta.newFoldersPrivate ? { schema: 1, name, newFoldersPrivate: true } : { schema: 1, name };
}

/** The name record of a private folder vault shown under a folder of its parent. */
export function folderVaultMeta(name: string, parentVaultId: string, parentFolderId: string | null, inheritedAdmins?: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = { schema: 1, name, parentVaultId, parentFolderId };
  if (inheritedAdmins) out.inheritedAdmins = distinctSorted(inheritedAdmins);
  return out;
}

/** The fields of a new name record: a restricted folder keeps its parent, others their setting. */
export function nameFields(n: NameRecord | null, name: string | null, newFoldersPrivate: boolean): Record<string, unknown> {
  if (n?.parentVaultId) return folderVaultMeta(name ?? "", n.parentVaultId, n.parentFolderId, n.inheritedAdmins.length ? n.inheritedAdmins : undefined);
  return vaultMeta(name ?? "", { newFoldersPrivate });
}

/** A new vault name: NFC, trimmed, 1 to 64 code points. */
export function vaultName(nameIn: unknown): string {
  const name = String(nameIn ?? "").normalize("NFC").trim();
  const len = codePointLength(name);
  if (len < 1 || len > 64) throw new SdkError("INVALID_INPUT", "The vault name must have 1–64 characters");
  return name;
}

const confirmText = (s: string) => s.normalize("NFC").trim().toLocaleLowerCase("es");

/** What the user typed to delete a vault: its name, or "ELIMINAR" for an unnamed one. */
export function deletionConfirmed(name: string | null, typed: unknown): boolean {
  const expected = confirmText(name ?? "") || confirmText("ELIMINAR");
  const given = confirmText(typeof typed === "string" ? typed : "");
  return given !== "" && given === expected;
}
