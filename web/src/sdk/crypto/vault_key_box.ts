import { BlobPurpose } from "./blob_purpose";
import { assertBytes, concatBytes, utf8Encode } from "./bytes";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { openBox, sealBox } from "./auth_box";
import { ed25519Sign, ed25519Verify } from "./ed25519";
import { CryptoError } from "./errors";
import type { Identity } from "./identity";
import { memzero } from "./sodium";

export interface VaultKeyBox {
  wrappedVaultKey: Uint8Array;
  signature: Uint8Array;
}

export interface VaultKeyBoxSender {
  userId: string;
  x25519PublicKey: Uint8Array;
  ed25519PublicKey: Uint8Array;
}

function boxContext(senderUserId: string, recipientUserId: string, vaultId: string, keyEpoch: number): ContextField[] {
  return ["tavimoro/vault-key-box", senderUserId, recipientUserId, vaultId, contextInteger(keyEpoch, UINT32_MAX)];
}

/** The signature binds the box to its recipient, so the service cannot hand it to someone else. */
function signedPart(wrappedVaultKey: Uint8Array, recipientUserId: string): Uint8Array {
  return concatBytes(wrappedVaultKey, utf8Encode(recipientUserId));
}

export function boxVaultKey(
  senderIdentity: Identity,
  recipient: { userId: string; x25519PublicKey: Uint8Array },
  vaultKey: Uint8Array,
  place: { senderUserId: string; vaultId: string; keyEpoch: number },
): VaultKeyBox {
  assertBytes(vaultKey, 32, "vaultKey");
  const wrappedVaultKey = sealBox({
    senderX25519SecretKey: senderIdentity.x25519SecretKey,
    senderX25519PublicKey: senderIdentity.x25519PublicKey,
    recipientX25519PublicKey: recipient.x25519PublicKey,
    purpose: BlobPurpose.AuthBox,
    keyEpoch: place.keyEpoch,
    context: boxContext(place.senderUserId, recipient.userId, place.vaultId, place.keyEpoch),
    plaintext: vaultKey,
  });
  const signature = ed25519Sign(senderIdentity.ed25519SecretKey, signedPart(wrappedVaultKey, recipient.userId));
  return { wrappedVaultKey, signature };
}

export function openVaultKeyBox(
  recipientIdentity: Identity,
  recipientUserId: string,
  sender: VaultKeyBoxSender,
  wrappedVaultKey: Uint8Array,
  signature: Uint8Array,
  place: { vaultId: string; keyEpoch: number },
): Uint8Array {
  assertBytes(wrappedVaultKey, undefined, "wrappedVaultKey");
  // Checked before anything is decrypted.
  if (!ed25519Verify(sender.ed25519PublicKey, signedPart(wrappedVaultKey, recipientUserId), signature)) {
    throw new CryptoError("SIGNATURE_INVALID", "vault key was not signed by the expected member");
  }
  const plain = openBox({
    recipientX25519SecretKey: recipientIdentity.x25519SecretKey,
    recipientX25519PublicKey: recipientIdentity.x25519PublicKey,
    senderX25519PublicKey: sender.x25519PublicKey,
    purpose: BlobPurpose.AuthBox,
    context: boxContext(sender.userId, recipientUserId, place.vaultId, place.keyEpoch),
    blob: wrappedVaultKey,
  });
  if (plain.length !== 32) {
    memzero(plain);
    throw new CryptoError("PAYLOAD_MISMATCH", "wrapped key has wrong length");
  }
  return plain;
}
