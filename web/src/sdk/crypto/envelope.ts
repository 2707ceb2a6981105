import { BLOB_ALG_XCHACHA20POLY1305, BLOB_FORMAT_VERSION, BLOB_HEADER_BYTES, BLOB_NONCE_BYTES, decodeBlobHeader, encodeBlobHeader } from "./blob_header";
import { isBlobPurpose, type BlobPurpose } from "./blob_purpose";
import { assertBytes, concatBytes } from "./bytes";
import { encodeContext, type ContextField } from "./context";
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

/** Header, then XChaCha20-Poly1305 over the plaintext with header + context as associated data. */
export function sealBlob(key: Uint8Array, plaintext: Uint8Array, options: SealOptions): Uint8Array {
  const sodium = requireSodium();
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
  const ad = concatBytes(header, encodeContext(options.context));
  const ciphertext = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
  return concatBytes(header, ciphertext);
}

/**
 * The header's keyEpoch is not compared: callers pick the key by the record's epoch and the
 * record context repeats it, so a wrong key or epoch fails authentication.
 */
export function openBlob(key: Uint8Array, blob: Uint8Array, options: OpenOptions): Uint8Array {
  const sodium = requireSodium();
  assertBytes(key, 32, "key");
  if (!isBlobPurpose(options.purpose)) throw new CryptoError("INVALID_INPUT", "unknown purpose");
  const header = decodeBlobHeader(blob);
  if (header.purpose !== options.purpose) throw new CryptoError("WRONG_PURPOSE", "blob purpose does not match");
  const ad = concatBytes(blob.subarray(0, BLOB_HEADER_BYTES), encodeContext(options.context));
  try {
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, blob.subarray(BLOB_HEADER_BYTES), ad, header.nonce, key);
  } catch {
    throw new CryptoError("AUTH_FAILED", "blob authentication failed");
  }
}

/** Fresh symmetric key (vault keys, link keys and the like). */
export function newRandomKey(): Uint8Array {
  return randomBytes(32);
}
