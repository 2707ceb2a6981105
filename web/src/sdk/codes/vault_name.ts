import { SdkError } from "../api/errors";
import { base64urlDecode, base64urlEncode, decodeBlobHeader, decryptItem, encryptItem } from "../crypto";
import { codePointLength } from "./folder";

// The encrypted name record a vault carries in its `nameBlob`: the same record in both spaces.

export const NAME_ITEM_ID = "vault-name";
const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;
const USER_RE = /^[A-Za-z0-9_-]{1,128}$/;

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
  const admins = parentVaultId && Array.isArray(o.inheritedAdmins) ? [...new Set(o.inheritedAdmins.filter((u): u is string => typeof u === "string" && USER_RE.test(u)))].sort() : [];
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
  return base64urlEncode(encryptItem(key, { vaultId, itemId: NAME_ITEM_ID, itemVersion: 1, keyEpoch }, { schema: 1, ...fields }));
}

/** The fields of a new name record: a restricted folder keeps its parent, others their setting. */
export function nameFields(n: NameRecord | null, name: string | null, newFoldersPrivate: boolean): Record<string, unknown> {
  const f: Record<string, unknown> = { name: name ?? "" };
  if (n?.parentVaultId) {
    f.parentVaultId = n.parentVaultId;
    if (n.parentFolderId) f.parentFolderId = n.parentFolderId;
    if (n.inheritedAdmins.length) f.inheritedAdmins = n.inheritedAdmins;
  } else if (newFoldersPrivate) f.newFoldersPrivate = true;
  return f;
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
