import { openBox, sealBox } from "./auth_box";
import { base64urlDecode, base64urlEncode } from "./base64url";
import { BlobPurpose } from "./blob_purpose";
import { assertBytes } from "./bytes";
import { canonicalJsonBytes, parseJsonPlaintext } from "./canonical_json";
import type { ContextField } from "./context";
import { checkScope, type DeviceScope } from "./device_unlock";
import { CryptoError } from "./errors";
import type { Identity } from "./identity";
import type { BoxKeyPair } from "./sealed_box";
import { memzero } from "./sodium";

export interface DeviceSigninContext {
  userId: string;
  requestId: string;
  requesterDeviceId: string;
  /** The text exactly as the service gave it. */
  expiresAt: string;
  scope: DeviceScope;
}

export interface DeviceSigninPayload {
  userId: string;
  wrapKey: Uint8Array;
  kdfVersion: number;
  secretKey?: string;
  secretKeyVersion?: number;
  space?: { root: Uint8Array; spaceId: string };
}

function signinContext(c: DeviceSigninContext): ContextField[] {
  checkScope(c.scope);
  return ["tavimoro/device-signin", c.userId, c.requestId, c.requesterDeviceId, c.expiresAt, c.scope];
}

export function sealSigninPayload(identity: Identity, epk: Uint8Array, context: DeviceSigninContext, payload: DeviceSigninPayload): Uint8Array {
  assertBytes(epk, 32, "epk");
  assertBytes(payload.wrapKey, 32, "wrapKey");
  if (payload.userId !== context.userId) throw new CryptoError("INVALID_INPUT", "payload user mismatch");
  checkScope(context.scope);
  if ((context.scope === "codes+passwords") !== (payload.space !== undefined && payload.space !== null)) {
    throw new CryptoError("INVALID_INPUT", "scope and space must agree");
  }
  if (payload.space) assertBytes(payload.space.root, 32, "space root");
  const body: Record<string, unknown> = {
    schema: 1,
    userId: payload.userId,
    wrapKey: base64urlEncode(payload.wrapKey),
    kdfVersion: payload.kdfVersion,
  };
  if (payload.secretKey !== undefined) {
    body.secretKey = payload.secretKey;
    body.secretKeyVersion = payload.secretKeyVersion ?? 0;
  }
  if (payload.space) body.space = { root: base64urlEncode(payload.space.root), spaceId: payload.space.spaceId };
  const plain = canonicalJsonBytes(body);
  try {
    return sealBox({
      senderX25519SecretKey: identity.x25519SecretKey,
      senderX25519PublicKey: identity.x25519PublicKey,
      recipientX25519PublicKey: epk,
      purpose: BlobPurpose.AuthBox,
      keyEpoch: 0,
      context: signinContext(context),
      plaintext: plain,
    });
  } finally {
    memzero(plain);
  }
}

const mismatch = (message: string) => new CryptoError("PAYLOAD_MISMATCH", message);

function decodeKey(text: string, message: string): Uint8Array {
  let bytes: Uint8Array;
  try {
    bytes = base64urlDecode(text);
  } catch {
    throw mismatch(message);
  }
  if (bytes.length !== 32) {
    memzero(bytes);
    throw mismatch(message);
  }
  return bytes;
}

export function openSigninPayload(ephemeral: BoxKeyPair, accountPk: Uint8Array, context: DeviceSigninContext, blob: Uint8Array): DeviceSigninPayload {
  assertBytes(accountPk, 32, "accountPk");
  const plain = openBox({
    recipientX25519SecretKey: ephemeral.secretKey,
    recipientX25519PublicKey: ephemeral.publicKey,
    senderX25519PublicKey: accountPk,
    purpose: BlobPurpose.AuthBox,
    context: signinContext(context),
    blob,
  });
  let wrapKey: Uint8Array | undefined;
  try {
    const p = parseJsonPlaintext(plain) as Record<string, unknown> | null;
    if (
      typeof p !== "object" ||
      p === null ||
      Array.isArray(p) ||
      p.schema !== 1 ||
      p.userId !== context.userId ||
      typeof p.wrapKey !== "string" ||
      typeof p.kdfVersion !== "number" ||
      (p.secretKey !== undefined && typeof p.secretKey !== "string") ||
      (p.secretKeyVersion !== undefined && typeof p.secretKeyVersion !== "number")
    ) {
      throw mismatch("device sign-in payload malformed");
    }
    wrapKey = decodeKey(p.wrapKey, "wrapKey length");
    if ((context.scope === "codes+passwords") !== (p.space !== undefined)) throw mismatch("scope and space disagree");
    const out: DeviceSigninPayload = { userId: p.userId as string, wrapKey, kdfVersion: p.kdfVersion };
    if (p.secretKey !== undefined) {
      out.secretKey = p.secretKey as string;
      out.secretKeyVersion = (p.secretKeyVersion as number | undefined) ?? 0;
    }
    if (p.space !== undefined) {
      const s = p.space as Record<string, unknown> | null;
      if (typeof s !== "object" || s === null || typeof s.root !== "string" || typeof s.spaceId !== "string") {
        throw mismatch("space malformed");
      }
      out.space = { root: decodeKey(s.root, "space root length"), spaceId: s.spaceId };
    }
    wrapKey = undefined;
    return out;
  } finally {
    memzero(plain, wrapKey);
  }
}
