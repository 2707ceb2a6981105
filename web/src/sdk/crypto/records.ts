import { peekBlobVersion } from "./blob_header";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { canonicalJsonBytes, parseJsonPlaintext } from "./canonical_json";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { openBlobWith, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { padRecord, unpaddedLength } from "./padding";
import { memzero } from "./sodium";

export interface RecordPayload {
  schema: number;
  [member: string]: unknown;
}

export interface ItemContext {
  vaultId: string;
  itemId: string;
  /** The version the record will have on the service after this write. */
  itemVersion: number | bigint;
  keyEpoch: number;
}

export interface FolderContext {
  vaultId: string;
  folderId: string;
  itemVersion: number | bigint;
  keyEpoch: number;
}

/** A record from a newer client is reported, never decrypted, so the caller keeps it untouched. */
export type DecryptedRecord<T> =
  | { status: "ok"; item: T }
  | { status: "needs-update"; formatVersion: number; algId: number };

interface RecordKind {
  purpose: BlobPurpose;
  label: string;
  badSchema: string;
  noSchema: string;
}

const ITEM: RecordKind = {
  purpose: BlobPurpose.Item,
  label: "tavimoro/item",
  badSchema: "item.schema must be a positive integer",
  noSchema: "item plaintext has no schema",
};

const FOLDER: RecordKind = {
  purpose: BlobPurpose.FolderRecord,
  label: "tavimoro/folder",
  badSchema: "folder.schema must be a positive integer",
  noSchema: "folder plaintext has no schema",
};

const TRUSTED_IDENTITY: RecordKind = {
  purpose: BlobPurpose.TrustedIdentity,
  label: "tavimoro/trusted-identity",
  badSchema: "trusted identity schema must be a positive integer",
  noSchema: "trusted identity plaintext has no schema",
};

/** Where the record belongs: a moved, replayed or re-purposed envelope does not open. */
interface RecordPlace {
  vaultId: string;
  recordId: string;
  itemVersion: number | bigint;
  keyEpoch: number;
}

function recordContext(kind: RecordKind, p: RecordPlace): ContextField[] {
  return [kind.label, p.vaultId, p.recordId, contextInteger(p.itemVersion), contextInteger(p.keyEpoch, UINT32_MAX)];
}

function encryptRecord(kind: RecordKind, vaultKey: Uint8Array, place: RecordPlace, record: RecordPayload): Uint8Array {
  assertBytes(vaultKey, 32, "vaultKey");
  const schema = (record as { schema?: unknown } | null)?.schema;
  if (typeof schema !== "number" || !Number.isInteger(schema) || schema < 1) {
    throw new CryptoError("INVALID_INPUT", kind.badSchema);
  }
  const context = recordContext(kind, place);
  let json: Uint8Array | undefined;
  let padded: Uint8Array | undefined;
  try {
    json = canonicalJsonBytes(record);
    padded = padRecord(json);
    return sealBlob(vaultKey, padded, { purpose: kind.purpose, keyEpoch: place.keyEpoch, context });
  } finally {
    memzero(json, padded);
  }
}

function decryptRecord<T extends RecordPayload>(kind: RecordKind, vaultKey: Uint8Array, place: RecordPlace, blob: Uint8Array): DecryptedRecord<T> {
  assertBytes(vaultKey, 32, "vaultKey");
  const context = recordContext(kind, place);
  const version = peekBlobVersion(blob);
  if (version && !version.supported) {
    return { status: "needs-update", formatVersion: version.formatVersion, algId: version.algId };
  }
  return openBlobWith(vaultKey, blob, { purpose: kind.purpose, context }, (plain) => {
    const n = unpaddedLength(plain);
    if (n === undefined) throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
    const value = parseJsonPlaintext(plain.subarray(0, n));
    if (typeof value !== "object" || value === null || Array.isArray(value) || typeof (value as { schema?: unknown }).schema !== "number") {
      throw new CryptoError("PAYLOAD_MISMATCH", kind.noSchema);
    }
    // A schema newer than this reader knows still decrypts; the record codec decides.
    return { status: "ok", item: value as T };
  });
}

const itemPlace = (c: ItemContext): RecordPlace => ({ ...c, recordId: c.itemId });
const folderPlace = (c: FolderContext): RecordPlace => ({ ...c, recordId: c.folderId });

export function encryptItem(vaultKey: Uint8Array, ctx: ItemContext, item: RecordPayload): Uint8Array {
  return encryptRecord(ITEM, vaultKey, itemPlace(ctx), item);
}

export function decryptItem<T extends RecordPayload = RecordPayload>(vaultKey: Uint8Array, ctx: ItemContext, blob: Uint8Array): DecryptedRecord<T> {
  return decryptRecord<T>(ITEM, vaultKey, itemPlace(ctx), blob);
}

export function encryptFolder(vaultKey: Uint8Array, ctx: FolderContext, folder: RecordPayload): Uint8Array {
  return encryptRecord(FOLDER, vaultKey, folderPlace(ctx), folder);
}

export function decryptFolder<T extends RecordPayload = RecordPayload>(vaultKey: Uint8Array, ctx: FolderContext, blob: Uint8Array): DecryptedRecord<T> {
  return decryptRecord<T>(FOLDER, vaultKey, folderPlace(ctx), blob);
}

export function encryptTrustedIdentity(vaultKey: Uint8Array, ctx: ItemContext, record: RecordPayload): Uint8Array {
  return encryptRecord(TRUSTED_IDENTITY, vaultKey, itemPlace(ctx), record);
}

export function decryptTrustedIdentity<T extends RecordPayload = RecordPayload>(
  vaultKey: Uint8Array,
  ctx: ItemContext,
  blob: Uint8Array,
): DecryptedRecord<T> {
  return decryptRecord<T>(TRUSTED_IDENTITY, vaultKey, itemPlace(ctx), blob);
}
