import { SdkError } from "../api/errors";
import {
  base32Encode128,
  base64urlEncode,
  concatBytes,
  ed25519KeyPairFromSeed,
  hkdf,
  memzero,
  randomBytes,
  tryBase32Decode128,
  utf8Encode,
  wrapIdentity,
  wrapVaultKey,
  BASE32_ALPHABET,
  BASE32_CHECK_ALPHABET,
  base64urlDecode,
  type Identity,
} from "../crypto";
import type { RecoveryKitFields } from "../api/schema";

export const KIT_LABELS = {
  wrap: "tavimoro/v1/kit/wrap",
  auth: "tavimoro/v1/kit/auth",
  challenge: "tavimoro/v1/kit-challenge",
  travelDisable: "tavimoro/v1/kit-travel-disable",
} as const;

export interface KitKeys {
  kitKey: Uint8Array;
  authPublicKey: Uint8Array;
  /** libsodium's 64-byte form. */
  authSecretKey: Uint8Array;
}

export interface NewKitCode {
  code: string;
  bytes: Uint8Array;
}

const invalidKit = (message: string) => new SdkError("INVALID_KIT_CODE", message);

/** 27 base32 symbols in six groups of 4 and a last group of 3. */
export function formatKitCode(bytes: Uint8Array): string {
  if (!(bytes instanceof Uint8Array) || bytes.length !== 16) throw new SdkError("INVALID_INPUT", "kit code must be 16 bytes");
  const symbols = base32Encode128(bytes);
  const groups: string[] = [];
  for (let at = 0; at < symbols.length; at += 4) groups.push(symbols.slice(at, at + 4));
  return groups.join("-");
}

export function newKitCode(): NewKitCode {
  const bytes = randomBytes(16);
  return { code: formatKitCode(bytes), bytes };
}

/** Upper case without blanks and hyphens, with Crockford's readings of O, I and L. */
function normaliseKitText(text: string): string {
  return text.toUpperCase().replace(/[\s-]+/g, "").replace(/O/g, "0").replace(/[IL]/g, "1");
}

export function parseKitCode(text: string): Uint8Array {
  if (typeof text !== "string") throw invalidKit("Recovery kit code has the wrong length");
  const t = normaliseKitText(text);
  if (t.length !== 27) throw invalidKit("Recovery kit code has the wrong length");
  for (let i = 0; i < 26; i++) {
    if (!BASE32_ALPHABET.includes(t[i]!)) throw invalidKit("Recovery kit code has an invalid character");
  }
  if (!BASE32_CHECK_ALPHABET.includes(t[26]!)) throw invalidKit("Recovery kit code has an invalid character");
  const r = tryBase32Decode128(t);
  if (r.ok) return r.bytes;
  if (r.reason === "checksum") throw invalidKit("Recovery kit code check symbol mismatch");
  // The digits are all valid symbols, so a format failure here is a value of 2^128 or more.
  throw invalidKit("Recovery kit code is out of range");
}

export function kitKeys(code: Uint8Array): KitKeys {
  if (!(code instanceof Uint8Array) || code.length !== 16) throw new SdkError("INVALID_INPUT", "kit code must be 16 bytes");
  const kitKey = hkdf(code, KIT_LABELS.wrap);
  const seed = hkdf(code, KIT_LABELS.auth);
  try {
    const pair = ed25519KeyPairFromSeed(seed);
    return { kitKey, authPublicKey: pair.publicKey, authSecretKey: pair.secretKey };
  } catch (e) {
    memzero(kitKey);
    throw e;
  } finally {
    memzero(seed);
  }
}

export function disposeKitKeys(keys: KitKeys | null | undefined): void {
  if (!keys) return;
  memzero(keys.kitKey, keys.authSecretKey);
}

export interface KitMaterialInput {
  userId: string;
  personalVaultId: string;
  vaultKey: Uint8Array;
  identity: Identity;
  /** 1 when not known. */
  keyEpoch?: number;
}

/** What the service stores for a kit: the public auth key and the two kit-wrapped secrets. */
export function kitMaterial(code: Uint8Array, input: KitMaterialInput): RecoveryKitFields {
  const keys = kitKeys(code);
  try {
    const place = { userId: input.userId, vaultId: input.personalVaultId, keyEpoch: input.keyEpoch ?? 1 };
    return {
      kitAuthPublicKey: base64urlEncode(keys.authPublicKey),
      kitWrappedVaultKey: base64urlEncode(wrapVaultKey(keys.kitKey, input.vaultKey, place)),
      kitWrappedIdentity: base64urlEncode(wrapIdentity(keys.kitKey, input.identity, input.userId)),
    };
  } finally {
    disposeKitKeys(keys);
  }
}

function challenge(label: string, userId: string, nonce: Uint8Array | string): Uint8Array {
  const n = typeof nonce === "string" ? base64urlDecode(nonce) : nonce;
  return concatBytes(utf8Encode(label), utf8Encode(userId), n);
}

export function kitChallengeMessage(userId: string, nonce: Uint8Array | string): Uint8Array {
  return challenge(KIT_LABELS.challenge, userId, nonce);
}

export function kitTravelDisableMessage(userId: string, nonce: Uint8Array | string): Uint8Array {
  return challenge(KIT_LABELS.travelDisable, userId, nonce);
}

/** The text after the last "-": what the user copies back to show the kit was written down. */
export function kitLastBlock(code: string): string {
  return code.slice(code.lastIndexOf("-") + 1);
}

/**
 * Compares what the page collected with the end of the kit, both normalised: the last block as printed,
 * or the last four characters that the kit page's four-character field collects.
 */
export function confirmsKit(code: string, typed: string): boolean {
  if (typeof code !== "string" || typeof typed !== "string") return false;
  const t = normaliseKitText(typed);
  const block = normaliseKitText(kitLastBlock(code));
  if (t === "" || block === "") return false;
  const tail = normaliseKitText(code.replace(/^P-/i, "")).slice(-4);
  return t === block || (t.length === 4 && t === tail);
}
