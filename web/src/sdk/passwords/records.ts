import {
  BlobPurpose,
  UINT32_MAX,
  base64urlDecode,
  base64urlEncode,
  canonicalJsonBytes,
  contextInteger,
  decryptFolder,
  decryptLogin,
  encryptFolder,
  encryptLogin,
  hkdf,
  memzero,
  openBlob,
  parseJsonPlaintext,
  peekBlobPurpose,
  sealBlob,
  type RecordPayload,
} from "../crypto";
import type { RecordCodec, RecordPlace } from "../sync/record_kind";

type Body = Record<string, unknown>;

/** The two record kinds of a passwords vault, told apart by their envelope's purpose. */
export type RecordKindName = "login" | "folder";

/** What a write seals: the record's kind and its plaintext. */
export interface RecordSeal {
  kind: RecordKindName;
  record: Body;
}

/** A decrypted record of a passwords vault. */
export interface PasswordsRecord {
  kind: RecordKindName;
  record: Body;
  deleted: boolean;
  updatedAt: string;
  device: string;
}

export const FOLDER_NAME_MAX = 64;
const DEFAULT_BLOB_MAX = 8192;

/** The platform's record size limit: 8192 when it is 0, missing or not a whole number in range. */
export function blobMaxOf(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1024 && value <= DEFAULT_BLOB_MAX ? value : DEFAULT_BLOB_MAX;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

function kindOfBytes(bytes: Uint8Array): RecordKindName | null {
  const purpose = peekBlobPurpose(bytes);
  return purpose === BlobPurpose.LoginItem ? "login" : purpose === BlobPurpose.FolderRecord ? "folder" : null;
}

export function kindOfBlob(blob: string): RecordKindName | null {
  try {
    return kindOfBytes(base64urlDecode(blob));
  } catch {
    return null;
  }
}

/** A record's plaintext as the sync rules read it. */
export function decodedRecord(kind: RecordKindName, record: Body): PasswordsRecord {
  return { kind, record, deleted: record.deleted === true, updatedAt: text(record.updatedAt), device: text(record.deviceId) };
}

/** Seals a record of either kind for its place; a login is bucketed under the size limit. */
export function sealRecord(key: Uint8Array, place: RecordPlace, seal: RecordSeal, blobMax: number): string {
  const ctx = { vaultId: place.vaultId, itemVersion: place.version, keyEpoch: place.keyEpoch };
  const record = seal.record as RecordPayload;
  const blob =
    seal.kind === "folder"
      ? encryptFolder(key, { ...ctx, folderId: place.itemId }, record)
      : encryptLogin(key, { ...ctx, itemId: place.itemId, vaultKind: "passwords" }, record, blobMax);
  return base64urlEncode(blob);
}

/**
 * Opens a record of a passwords vault. Null: an envelope of a newer format, kept untouched;
 * a damaged envelope, one of another purpose or a plaintext of the wrong shape throws.
 */
export function openRecord(key: Uint8Array, place: RecordPlace, blob: string): PasswordsRecord | null {
  const bytes = base64urlDecode(blob);
  const kind = kindOfBytes(bytes);
  const ctx = { vaultId: place.vaultId, itemVersion: place.version, keyEpoch: place.keyEpoch };
  if (kind === "folder") {
    const r = decryptFolder(key, { ...ctx, folderId: place.itemId }, bytes);
    if (r.status !== "ok") return null;
    if (r.item.type !== "folder") throw new TypeError("not a folder record");
    return decodedRecord("folder", r.item as Body);
  }
  if (kind === "login") {
    const r = decryptLogin(key, { ...ctx, itemId: place.itemId, vaultKind: "passwords" }, bytes);
    return r.status === "ok" ? decodedRecord("login", r.item as Body) : null;
  }
  throw new TypeError("not a record of a passwords vault");
}

/** The passwords space's record kinds for the shared sync machinery. */
export function passwordsRecordCodec(blobMax: () => number): RecordCodec<PasswordsRecord> {
  return {
    decode: openRecord,
    encode: (key, place, body) => sealRecord(key, place, { kind: body.type === "folder" ? "folder" : "login", record: body }, blobMax()),
    body: (rec, deviceId) => ({ ...rec.record, deviceId }),
    isTombstone: (rec) => rec.deleted,
    isFolder: (rec) => rec.kind === "folder",
  };
}

// ---- folder records ----

export interface FolderRecord {
  schema: 1;
  type: "folder";
  name: string;
  parentId: string | null;
  color: null;
  icon: null;
  sortKey: string;
  createdAt: string;
  updatedAt: string;
  deviceId: string;
}

/** Trimmed, and cut to its first 64 code points. */
export function folderName(name: unknown): string {
  return [...String(name ?? "").trim()].slice(0, FOLDER_NAME_MAX).join("");
}

export function newFolderRecord(name: string, parentId: string | null, at: string, deviceId: string): FolderRecord {
  return { schema: 1, type: "folder", name: folderName(name), parentId, color: null, icon: null, sortKey: "V", createdAt: at, updatedAt: at, deviceId };
}

export function folderTombstone(parentId: string | null, at: string, deviceId: string): Body {
  return { schema: 1, type: "folder", deleted: true, parentId, updatedAt: at, deviceId };
}

/** A held folder's name and parent as the lists show them. */
export function folderView(record: Body): { name: string; parentId: string | null } {
  return { name: text(record.name), parentId: typeof record.parentId === "string" && record.parentId !== "" ? record.parentId : null };
}

// ---- parked writes: sealed under the space identity while the vault keys are away ----

const PARKED_INFO = "tavimoro/v1/space-outbox-parked";
const parkedContext = (vaultId: string, itemId: string, identityVersion: number) => ["tavimoro/space-outbox", vaultId, itemId, contextInteger(identityVersion, UINT32_MAX)];

export function sealParked(identityX25519Secret: Uint8Array, place: { vaultId: string; itemId: string; identityVersion: number }, record: Body): string {
  const key = hkdf(identityX25519Secret, PARKED_INFO);
  let plain: Uint8Array | undefined;
  try {
    plain = canonicalJsonBytes(record);
    return base64urlEncode(sealBlob(key, plain, { purpose: BlobPurpose.LoginItem, keyEpoch: 0, context: parkedContext(place.vaultId, place.itemId, place.identityVersion) }));
  } finally {
    memzero(key, plain);
  }
}

/** The parked record, or null when it does not open with this identity. */
export function openParked(identityX25519Secret: Uint8Array, place: { vaultId: string; itemId: string; identityVersion: number }, sealed: string): Body | null {
  const key = hkdf(identityX25519Secret, PARKED_INFO);
  let plain: Uint8Array | undefined;
  try {
    plain = openBlob(key, base64urlDecode(sealed), { purpose: BlobPurpose.LoginItem, context: parkedContext(place.vaultId, place.itemId, place.identityVersion) });
    const value = parseJsonPlaintext(plain);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Body) : null;
  } catch {
    return null;
  } finally {
    memzero(key, plain);
  }
}
