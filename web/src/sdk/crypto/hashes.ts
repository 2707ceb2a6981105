import { hkdf as nobleHkdf } from "@noble/hashes/hkdf.js";
import { hmac } from "@noble/hashes/hmac.js";
import { sha256 as nobleSha256, sha512 as nobleSha512 } from "@noble/hashes/sha2.js";
import { assertBytes, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";

export function sha256(data: Uint8Array): Uint8Array {
  assertBytes(data, undefined, "data");
  return nobleSha256(data);
}

export function sha512(data: Uint8Array): Uint8Array {
  assertBytes(data, undefined, "data");
  return nobleSha512(data);
}

export function hmacSha256(key: Uint8Array, message: Uint8Array): Uint8Array {
  assertBytes(key, undefined, "key");
  assertBytes(message, undefined, "message");
  return hmac(nobleSha256, key, message);
}

/** HKDF-SHA-256; every derivation label is the info argument. */
export function hkdf(
  ikm: Uint8Array,
  info: string | Uint8Array,
  salt: Uint8Array = new Uint8Array(0),
  length = 32,
): Uint8Array {
  assertBytes(ikm, undefined, "ikm");
  assertBytes(salt, undefined, "salt");
  const infoBytes = typeof info === "string" ? utf8Encode(info) : info;
  assertBytes(infoBytes, undefined, "info");
  if (!Number.isInteger(length) || length < 1 || length > 255 * 32) {
    throw new CryptoError("INVALID_INPUT", "hkdf length out of range");
  }
  return nobleHkdf(nobleSha256, ikm, salt, infoBytes, length);
}
