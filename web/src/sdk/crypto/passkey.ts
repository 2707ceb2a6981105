import { BlobPurpose } from "./blob_purpose";
import { assertBytes, utf8Encode } from "./bytes";
import { contextInteger, UINT32_MAX, type ContextField } from "./context";
import { hkdf, sha256 } from "./hashes";
import { unwrapKey32, wrapKey32 } from "./key_wrap";

export const PASSKEY_LABELS = {
  prf: "tavimoro/v1/passkey-prf",
  wrap: "tavimoro/v1/passkey-wrap",
} as const;

export interface PasskeyWrapPlace {
  userId: string;
  credentialId: string;
  /** The account's key version when wrapped: raising it retires older passkey wraps. */
  keysVersion: number;
}

/** The fixed 32-byte input given to the authenticator's PRF extension. */
export function passkeyPrfInput(): Uint8Array {
  return sha256(utf8Encode(PASSKEY_LABELS.prf));
}

export function passkeyKey(prfOutput: Uint8Array): Uint8Array {
  assertBytes(prfOutput, 32, "prfOutput");
  return hkdf(prfOutput, PASSKEY_LABELS.wrap, new Uint8Array(0), 32);
}

function passkeyContext(p: PasskeyWrapPlace): ContextField[] {
  return ["tavimoro/passkey-login", p.userId, p.credentialId, contextInteger(p.keysVersion, UINT32_MAX)];
}

export function wrapWrapKeyForPasskey(passkeyKeyBytes: Uint8Array, wrapKey: Uint8Array, place: PasskeyWrapPlace): Uint8Array {
  assertBytes(wrapKey, 32, "wrapKey");
  return wrapKey32(passkeyKeyBytes, wrapKey, passkeyContext(place), BlobPurpose.PasskeyWrappedWrapKey, "wrapKey");
}

export function unwrapWrapKeyWithPasskey(passkeyKeyBytes: Uint8Array, blob: Uint8Array, place: PasskeyWrapPlace): Uint8Array {
  return unwrapKey32(passkeyKeyBytes, blob, passkeyContext(place), BlobPurpose.PasskeyWrappedWrapKey);
}
