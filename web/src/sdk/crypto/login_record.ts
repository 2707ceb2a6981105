import { BLOB_HEADER_BYTES, BLOB_TAG_BYTES, peekBlobVersion } from "./blob_header";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { canonicalJsonBytes, parseJsonPlaintext } from "./canonical_json";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { openBlobWith, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { padRecord, unpaddedLength } from "./padding";
import type { DecryptedRecord, RecordPayload } from "./records";
import { memzero } from "./sodium";

export const LOGIN_BLOB_MAX_BYTES = 8192;

export interface LoginContext {
  vaultKind: string;
  vaultId: string;
  itemId: string;
  itemVersion: number | bigint;
  keyEpoch: number;
}

function checkMax(blobMaxBytes: number): void {
  if (!Number.isInteger(blobMaxBytes) || blobMaxBytes < 1024 || blobMaxBytes > 8192) {
    throw new CryptoError("INVALID_INPUT", "blobMaxBytes must be 1024..8192");
  }
}

/** Plaintext sizes a login may have once padded, so that its envelope length says little. */
export function loginBuckets(blobMaxBytes = LOGIN_BLOB_MAX_BYTES): number[] {
  checkMax(blobMaxBytes);
  const top = blobMaxBytes - 128;
  return [...[512, 1024, 2048, 4096].filter((b) => b < top), top];
}

/** The smallest bucket that holds the text and at least one padding byte. */
export function loginBucketFor(length: number, blobMaxBytes = LOGIN_BLOB_MAX_BYTES): number | undefined {
  return loginBuckets(blobMaxBytes).find((b) => b >= length + 1);
}

function loginContext(ctx: LoginContext): ContextField[] {
  return ["tavimoro/login", ctx.vaultId, ctx.itemId, contextInteger(ctx.itemVersion), contextInteger(ctx.keyEpoch, UINT32_MAX)];
}

const tooLarge = () => new CryptoError("ITEM_TOO_LARGE", "El elemento es demasiado grande");

export function encryptLogin(vaultKey: Uint8Array, ctx: LoginContext, login: RecordPayload, blobMaxBytes = LOGIN_BLOB_MAX_BYTES): Uint8Array {
  // Refused before any key or plaintext is touched.
  if (ctx.vaultKind !== "passwords") throw new CryptoError("VAULT_KIND_MISMATCH", "logins live only in passwords vaults");
  assertBytes(vaultKey, 32, "vaultKey");
  const schema = (login as { schema?: unknown } | null)?.schema;
  if (typeof schema !== "number" || !Number.isInteger(schema) || schema < 1 || (login as { type?: unknown }).type !== "login") {
    throw new CryptoError("INVALID_INPUT", 'login needs schema >= 1 and type "login"');
  }
  const context = loginContext(ctx);
  let json: Uint8Array | undefined;
  let padded: Uint8Array | undefined;
  try {
    json = canonicalJsonBytes(login);
    const bucket = loginBucketFor(json.length, blobMaxBytes);
    if (bucket === undefined || BLOB_HEADER_BYTES + bucket + BLOB_TAG_BYTES > blobMaxBytes) throw tooLarge();
    padded = padRecord(json, bucket);
    return sealBlob(vaultKey, padded, { purpose: BlobPurpose.LoginItem, keyEpoch: ctx.keyEpoch, context });
  } finally {
    memzero(json, padded);
  }
}

export function decryptLogin<T extends RecordPayload = RecordPayload>(vaultKey: Uint8Array, ctx: LoginContext, blob: Uint8Array): DecryptedRecord<T> {
  if (ctx.vaultKind !== "passwords") throw new CryptoError("VAULT_KIND_MISMATCH", "logins live only in passwords vaults");
  assertBytes(vaultKey, 32, "vaultKey");
  const context = loginContext(ctx);
  const version = peekBlobVersion(blob);
  if (version && !version.supported) return { status: "needs-update", formatVersion: version.formatVersion, algId: version.algId };
  // The plaintext is lent and wiped once read: a pull opens thousands of these.
  return openBlobWith(vaultKey, blob, { purpose: BlobPurpose.LoginItem, context }, (plain) => {
    // The bucket is the whole plaintext, so it is also the block size.
    const n = unpaddedLength(plain, Math.max(plain.length, 1));
    if (n === undefined) throw new CryptoError("PAYLOAD_MISMATCH", "invalid padding");
    const value = parseJsonPlaintext(plain.subarray(0, n)) as Record<string, unknown> | null;
    if (typeof value !== "object" || value === null || Array.isArray(value) || typeof value.schema !== "number" || value.type !== "login") {
      throw new CryptoError("PAYLOAD_MISMATCH", "login plaintext has no schema/type");
    }
    return { status: "ok", item: value as T };
  });
}
