import { isBlobPurpose, type BlobPurpose } from "./blob_purpose";
import { assertBytes, isBytes, u32be } from "./bytes";
import { CryptoError } from "./errors";

export const BLOB_FORMAT_VERSION = 1;
/** XChaCha20-Poly1305, IETF construction. */
export const BLOB_ALG_XCHACHA20POLY1305 = 1;
export const BLOB_HEADER_BYTES = 31;
export const BLOB_NONCE_BYTES = 24;
export const BLOB_TAG_BYTES = 16;
export const BLOB_MIN_BYTES = BLOB_HEADER_BYTES + BLOB_TAG_BYTES;

export interface BlobHeader {
  formatVersion: number;
  algId: number;
  purpose: BlobPurpose;
  keyEpoch: number;
  nonce: Uint8Array;
}

export function encodeBlobHeader(header: BlobHeader): Uint8Array {
  const { formatVersion, algId, purpose, keyEpoch, nonce } = header;
  if (formatVersion !== BLOB_FORMAT_VERSION) {
    throw new CryptoError("UNSUPPORTED_FORMAT", "cannot encode unknown formatVersion");
  }
  if (algId !== BLOB_ALG_XCHACHA20POLY1305) {
    throw new CryptoError("UNSUPPORTED_ALGORITHM", "cannot encode unknown algId");
  }
  if (!isBlobPurpose(purpose)) throw new CryptoError("INVALID_INPUT", "unknown purpose");
  const epoch = u32be(keyEpoch, "keyEpoch");
  assertBytes(nonce, BLOB_NONCE_BYTES, "nonce");
  const out = new Uint8Array(BLOB_HEADER_BYTES);
  out[0] = formatVersion;
  out[1] = algId;
  out[2] = purpose;
  out.set(epoch, 3);
  out.set(nonce, 7);
  return out;
}

/**
 * Every header check, in order, giving the purpose; the format byte comes before the length
 * so that a newer, shorter format reads as newer.
 */
export function checkBlobHeader(blob: Uint8Array): BlobPurpose {
  assertBytes(blob, undefined, "blob");
  if (blob.length === 0) throw new CryptoError("MALFORMED_BLOB", "empty blob");
  if (blob[0] !== BLOB_FORMAT_VERSION) throw new CryptoError("UNSUPPORTED_FORMAT", "unknown blob formatVersion");
  if (blob.length < BLOB_MIN_BYTES) throw new CryptoError("MALFORMED_BLOB", "blob too short");
  if (blob[1] !== BLOB_ALG_XCHACHA20POLY1305) throw new CryptoError("UNSUPPORTED_ALGORITHM", "unknown blob algId");
  const purpose = blob[2];
  if (!isBlobPurpose(purpose)) throw new CryptoError("MALFORMED_BLOB", "unknown purpose");
  return purpose;
}

export function decodeBlobHeader(blob: Uint8Array): BlobHeader {
  const purpose = checkBlobHeader(blob);
  const keyEpoch = ((blob[3]! << 24) | (blob[4]! << 16) | (blob[5]! << 8) | blob[6]!) >>> 0;
  return {
    formatVersion: BLOB_FORMAT_VERSION,
    algId: BLOB_ALG_XCHACHA20POLY1305,
    purpose,
    keyEpoch,
    nonce: blob.slice(7, BLOB_HEADER_BYTES),
  };
}

export interface BlobVersion {
  formatVersion: number;
  algId: number;
  /** Both are the ones this client reads. */
  supported: boolean;
}

export function peekBlobVersion(blob: Uint8Array): BlobVersion | undefined {
  if (!isBytes(blob) || blob.length < 2) return undefined;
  const formatVersion = blob[0]!;
  const algId = blob[1]!;
  return {
    formatVersion,
    algId,
    supported: formatVersion === BLOB_FORMAT_VERSION && algId === BLOB_ALG_XCHACHA20POLY1305,
  };
}

export function peekBlobPurpose(blob: Uint8Array): number | undefined {
  if (!isBytes(blob) || blob.length < 3 || blob[0] !== BLOB_FORMAT_VERSION) return undefined;
  return blob[2];
}
