import { isBlobPurpose, type BlobPurpose } from "./blob_purpose";
import { assertBytes, concatBytes, utf8Encode } from "./bytes";
import type { ContextField } from "./context";
import { openBlob, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { hkdf } from "./hashes";
import { memzero } from "./sodium";
import { x25519SharedSecret } from "./x25519";

export const BOX_LABEL_PREFIX = "tavimoro/v1/box/";

export interface SealBoxInput {
  senderX25519SecretKey: Uint8Array;
  senderX25519PublicKey: Uint8Array;
  recipientX25519PublicKey: Uint8Array;
  purpose: BlobPurpose;
  keyEpoch?: number;
  context: readonly ContextField[];
  plaintext: Uint8Array;
}

export interface OpenBoxInput {
  recipientX25519SecretKey: Uint8Array;
  recipientX25519PublicKey: Uint8Array;
  senderX25519PublicKey: Uint8Array;
  purpose: BlobPurpose;
  context: readonly ContextField[];
  blob: Uint8Array;
}

/**
 * Both sides derive the same key: the salt is always sender then recipient, and the purpose
 * byte in the info keeps a box of one kind from being replayed as another.
 */
export function boxKey(
  ownX25519SecretKey: Uint8Array,
  peerX25519PublicKey: Uint8Array,
  senderX25519PublicKey: Uint8Array,
  recipientX25519PublicKey: Uint8Array,
  purpose: BlobPurpose,
): Uint8Array {
  assertBytes(ownX25519SecretKey, 32, "x25519 secret key");
  assertBytes(peerX25519PublicKey, 32, "x25519 public key");
  assertBytes(senderX25519PublicKey, 32, "x25519 public key");
  assertBytes(recipientX25519PublicKey, 32, "x25519 public key");
  if (!isBlobPurpose(purpose)) throw new CryptoError("INVALID_INPUT", "unknown purpose");
  const shared = x25519SharedSecret(ownX25519SecretKey, peerX25519PublicKey);
  try {
    const info = concatBytes(utf8Encode(BOX_LABEL_PREFIX), Uint8Array.of(purpose));
    return hkdf(shared, info, concatBytes(senderX25519PublicKey, recipientX25519PublicKey), 32);
  } finally {
    memzero(shared);
  }
}

export function sealBox(input: SealBoxInput): Uint8Array {
  const key = boxKey(
    input.senderX25519SecretKey,
    input.recipientX25519PublicKey,
    input.senderX25519PublicKey,
    input.recipientX25519PublicKey,
    input.purpose,
  );
  try {
    return sealBlob(key, input.plaintext, { purpose: input.purpose, keyEpoch: input.keyEpoch ?? 0, context: input.context });
  } finally {
    memzero(key);
  }
}

export function openBox(input: OpenBoxInput): Uint8Array {
  const key = boxKey(
    input.recipientX25519SecretKey,
    input.senderX25519PublicKey,
    input.senderX25519PublicKey,
    input.recipientX25519PublicKey,
    input.purpose,
  );
  try {
    return openBlob(key, input.blob, { purpose: input.purpose, context: input.context });
  } finally {
    memzero(key);
  }
}
