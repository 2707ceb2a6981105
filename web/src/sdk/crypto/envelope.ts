import { BLOB_ALG_XCHACHA20POLY1305, BLOB_FORMAT_VERSION, BLOB_HEADER_BYTES, BLOB_NONCE_BYTES, checkBlobHeader, encodeBlobHeader } from "./blob_header";
import { isBlobPurpose, type BlobPurpose } from "./blob_purpose";
import { aeadOpen, aeadSeal } from "./aead";
import { assertBytes } from "./bytes";
import { contextLength, writeContext, type ContextField } from "./context";
import { CryptoError } from "./errors";
import { randomBytes, requireSodium } from "./sodium";

export interface SealOptions {
  purpose: BlobPurpose;
  keyEpoch: number;
  context: readonly ContextField[];
}

export interface OpenOptions {
  purpose: BlobPurpose;
  context: readonly ContextField[];
}

// Associated data is public and copied into the library at once, so one buffer serves every
// call: allocating a fresh typed array costs more than opening a small record.
const SCRATCH_LIMIT = 16 * 1024;
let scratch = new Uint8Array(1024);

/** The first 31 bytes of `header`, then the encoded context. */
function associatedData(header: Uint8Array, context: readonly ContextField[]): Uint8Array {
  const n = BLOB_HEADER_BYTES + contextLength(context);
  let out = scratch;
  if (n > out.length) {
    out = new Uint8Array(n);
    if (n <= SCRATCH_LIMIT) scratch = out;
  }
  for (let i = 0; i < BLOB_HEADER_BYTES; i++) out[i] = header[i]!;
  writeContext(context, out, BLOB_HEADER_BYTES);
  return out.subarray(0, n);
}

/** Header, then XChaCha20-Poly1305 over the plaintext with header + context as associated data. */
export function sealBlob(key: Uint8Array, plaintext: Uint8Array, options: SealOptions): Uint8Array {
  requireSodium();
  assertBytes(key, 32, "key");
  assertBytes(plaintext, undefined, "plaintext");
  const nonce = randomBytes(BLOB_NONCE_BYTES);
  const header = encodeBlobHeader({
    formatVersion: BLOB_FORMAT_VERSION,
    algId: BLOB_ALG_XCHACHA20POLY1305,
    purpose: options.purpose,
    keyEpoch: options.keyEpoch,
    nonce,
  });
  const ad = associatedData(header, options.context);
  return aeadSeal(header, plaintext, ad, nonce, key);
}

/**
 * The header's keyEpoch is not compared: callers pick the key by the record's epoch and the
 * record context repeats it, so a wrong key or epoch fails authentication.
 */
export function openBlob(key: Uint8Array, blob: Uint8Array, options: OpenOptions): Uint8Array {
  requireSodium();
  assertBytes(key, 32, "key");
  if (!isBlobPurpose(options.purpose)) throw new CryptoError("INVALID_INPUT", "unknown purpose");
  if (checkBlobHeader(blob) !== options.purpose) throw new CryptoError("WRONG_PURPOSE", "blob purpose does not match");
  const ad = associatedData(blob, options.context);
  const plaintext = aeadOpen(blob.subarray(BLOB_HEADER_BYTES), ad, blob.subarray(7, BLOB_HEADER_BYTES), key);
  if (!plaintext) throw new CryptoError("AUTH_FAILED", "blob authentication failed");
  return plaintext;
}

/** Fresh symmetric key (vault keys, link keys and the like). */
export function newRandomKey(): Uint8Array {
  return randomBytes(32);
}
