import { base64urlDecode, base64urlEncode } from "./base64url";
import { assertBytes, utf8Decode, utf8Encode } from "./bytes";
import { encodeContext } from "./context";
import { CryptoError } from "./errors";
import { sha256 } from "./hashes";
import { boxKeyPair, type BoxKeyPair, openSealed, sealToPublicKey } from "./sealed_box";
import { memzero, requireSodium } from "./sodium";

export type SetupKeyPair = BoxKeyPair;

export interface SetupSecret {
  email: string;
  secretKey: Uint8Array;
  secretKeyVersion: number;
}

export function newSetupKeyPair(): SetupKeyPair {
  return boxKeyPair();
}

export function disposeSetupKeyPair(keyPair: SetupKeyPair | null | undefined): void {
  memzero(keyPair?.secretKey);
}

/** Six decimal digits from the first four digest bytes. */
export function sixDigitCode(digest: Uint8Array): string {
  assertBytes(digest, undefined, "digest");
  if (digest.length < 4) throw new CryptoError("INVALID_INPUT", "digest must be at least 4 bytes");
  const n = ((digest[0]! << 24) | (digest[1]! << 16) | (digest[2]! << 8) | digest[3]!) >>> 0;
  return String(n % 1_000_000).padStart(6, "0");
}

/** Both devices show this so the user can see that the ephemeral key was not swapped. */
export function setupCode(setupId: string, epk: Uint8Array): string {
  assertBytes(epk, 32, "epk");
  return sixDigitCode(sha256(encodeContext(["tavimoro/setup", setupId, epk])));
}

export function sealSetupPayload(epk: Uint8Array, secret: SetupSecret): Uint8Array {
  requireSodium();
  assertBytes(epk, 32, "epk");
  assertBytes(secret.secretKey, 16, "secretKey");
  if (typeof secret.email !== "string") throw new CryptoError("INVALID_INPUT", "email must be a string");
  if (!Number.isSafeInteger(secret.secretKeyVersion)) {
    throw new CryptoError("INVALID_INPUT", "secretKeyVersion must be an integer");
  }
  // Ordinary JSON in this fixed member order, not canonical JSON.
  const text = JSON.stringify({
    v: 1,
    email: secret.email,
    sk: base64urlEncode(secret.secretKey),
    skv: secret.secretKeyVersion,
  });
  const plain = utf8Encode(text);
  try {
    return sealToPublicKey(plain, epk);
  } finally {
    memzero(plain);
  }
}

export function openSetupPayload(keyPair: SetupKeyPair, sealed: Uint8Array): SetupSecret {
  requireSodium();
  assertBytes(keyPair.publicKey, 32, "publicKey");
  assertBytes(keyPair.secretKey, 32, "secretKey");
  assertBytes(sealed, undefined, "sealed");
  const plain = openSealed(sealed, keyPair);
  if (!plain) throw new CryptoError("AUTH_FAILED", "setup box did not open");
  let sk: Uint8Array | undefined;
  try {
    const p = JSON.parse(utf8Decode(plain)) as Record<string, unknown> | null;
    if (
      typeof p !== "object" ||
      p === null ||
      p.v !== 1 ||
      typeof p.email !== "string" ||
      typeof p.sk !== "string" ||
      typeof p.skv !== "number" ||
      !Number.isInteger(p.skv)
    ) {
      throw new Error("shape");
    }
    sk = base64urlDecode(p.sk);
    if (sk.length !== 16) throw new Error("length");
    const out = { email: p.email, secretKey: sk, secretKeyVersion: p.skv };
    sk = undefined;
    return out;
  } catch {
    throw new CryptoError("PAYLOAD_MISMATCH", "setup payload is malformed");
  } finally {
    memzero(plain, sk);
  }
}
