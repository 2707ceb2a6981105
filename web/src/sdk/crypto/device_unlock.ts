import { openBox, sealBox } from "./auth_box";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { contextInteger, encodeContext, UINT32_MAX, type ContextField } from "./context";
import { CryptoError } from "./errors";
import type { Identity } from "./identity";
import { unwrapKey32, wrapKey32 } from "./key_wrap";
import type { BoxKeyPair } from "./sealed_box";
import { memzero, randomBytes } from "./sodium";

export type DeviceScope = "codes" | "codes+passwords";

export interface DeviceUnlockContext {
  userId: string;
  requestId: string;
  requesterDeviceId: string;
  scope: DeviceScope;
}

export interface PresenceMessageInput {
  userId: string;
  deviceId: string;
  purpose: string;
  requestId: string;
  challenge: string;
}

export function checkScope(scope: unknown): asserts scope is DeviceScope {
  if (scope !== "codes" && scope !== "codes+passwords") throw new CryptoError("INVALID_INPUT", "unknown scope");
}

export function newDeviceUnlockKey(): Uint8Array {
  return randomBytes(32);
}

function localContext(p: { userId: string; deviceId: string }): ContextField[] {
  return ["tavimoro/device-unlock-local", p.userId, p.deviceId];
}

/** The device's wrap key under its device-unlock key, kept locally. */
export function wrapForDeviceUnlock(deviceUnlockKey: Uint8Array, wrapKey: Uint8Array, place: { userId: string; deviceId: string }): Uint8Array {
  assertBytes(deviceUnlockKey, 32, "deviceUnlockKey");
  return wrapKey32(deviceUnlockKey, wrapKey, localContext(place), BlobPurpose.WrappedSymmetricKey, "wrapKey");
}

export function unwrapForDeviceUnlock(deviceUnlockKey: Uint8Array, blob: Uint8Array, place: { userId: string; deviceId: string }): Uint8Array {
  assertBytes(deviceUnlockKey, 32, "deviceUnlockKey");
  return unwrapKey32(deviceUnlockKey, blob, localContext(place));
}

function boxContext(c: DeviceUnlockContext, approverIdentityVersion: number): ContextField[] {
  checkScope(c.scope);
  return [
    "tavimoro/device-unlock",
    c.userId,
    c.requestId,
    c.requesterDeviceId,
    c.scope,
    contextInteger(approverIdentityVersion, UINT32_MAX),
  ];
}

/** From the approving device (the account identity) to the requester's ephemeral key. */
export function sealDeviceUnlockKey(approverIdentity: Identity, epk: Uint8Array, context: DeviceUnlockContext, deviceUnlockKey: Uint8Array): Uint8Array {
  assertBytes(epk, 32, "epk");
  assertBytes(deviceUnlockKey, 32, "deviceUnlockKey");
  return sealBox({
    senderX25519SecretKey: approverIdentity.x25519SecretKey,
    senderX25519PublicKey: approverIdentity.x25519PublicKey,
    recipientX25519PublicKey: epk,
    purpose: BlobPurpose.AuthBox,
    keyEpoch: 0,
    context: boxContext(context, approverIdentity.identityVersion),
    plaintext: deviceUnlockKey,
  });
}

export function openDeviceUnlockKey(
  ephemeral: BoxKeyPair,
  approver: { x25519PublicKey: Uint8Array; identityVersion: number },
  context: DeviceUnlockContext,
  blob: Uint8Array,
): Uint8Array {
  const plain = openBox({
    recipientX25519SecretKey: ephemeral.secretKey,
    recipientX25519PublicKey: ephemeral.publicKey,
    senderX25519PublicKey: approver.x25519PublicKey,
    purpose: BlobPurpose.AuthBox,
    context: boxContext(context, approver.identityVersion),
    blob,
  });
  if (plain.length !== 32) {
    memzero(plain);
    throw new CryptoError("PAYLOAD_MISMATCH", "device unlock key has wrong length");
  }
  return plain;
}

/** What the device presence key signs to approve a request (the native command signs the same form). */
export function presenceMessage(input: PresenceMessageInput): Uint8Array {
  return encodeContext(["tavimoro/v1/device-presence", input.userId, input.deviceId, input.purpose, input.requestId, input.challenge]);
}
