import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { openBlob, sealBlob } from "./envelope";
import { CryptoError } from "./errors";
import { memzero } from "./sodium";

export interface VaultKeyPlace {
  userId: string;
  vaultId: string;
  keyEpoch: number;
}

/** A 32-byte secret under `key` with the caller's context; header keyEpoch is always 0. */
export function wrapKey32(
  key: Uint8Array,
  secret32: Uint8Array,
  context: readonly ContextField[],
  purpose: BlobPurpose = BlobPurpose.WrappedSymmetricKey,
  name = "key",
): Uint8Array {
  assertBytes(secret32, 32, name);
  return sealBlob(key, secret32, { purpose, keyEpoch: 0, context });
}

export function unwrapKey32(
  key: Uint8Array,
  blob: Uint8Array,
  context: readonly ContextField[],
  purpose: BlobPurpose = BlobPurpose.WrappedSymmetricKey,
): Uint8Array {
  const plain = openBlob(key, blob, { purpose, context });
  if (plain.length !== 32) {
    memzero(plain);
    throw new CryptoError("PAYLOAD_MISMATCH", "wrapped key has wrong length");
  }
  return plain;
}

function vaultKeyContext(p: VaultKeyPlace): ContextField[] {
  return ["tavimoro/vault-key", p.userId, p.vaultId, contextInteger(p.keyEpoch, UINT32_MAX)];
}

/** The member's own copy of a vault key, under its wrap key. */
export function wrapVaultKey(wrapKey: Uint8Array, vaultKey: Uint8Array, place: VaultKeyPlace): Uint8Array {
  assertBytes(vaultKey, 32, "vaultKey");
  return wrapKey32(wrapKey, vaultKey, vaultKeyContext(place), BlobPurpose.WrappedSymmetricKey, "vaultKey");
}

export function unwrapVaultKey(wrapKey: Uint8Array, blob: Uint8Array, place: VaultKeyPlace): Uint8Array {
  return unwrapKey32(wrapKey, blob, vaultKeyContext(place));
}
