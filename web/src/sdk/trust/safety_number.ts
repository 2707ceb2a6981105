// Fingerprints of public identities and the safety number two people compare.
import { base64urlDecode, base64urlEncode, constantTimeEqual, sha512, utf8Encode, type PublicIdentity } from "../crypto/index";

export const FINGERPRINT_BYTES = 30;
const ROUNDS = 5200;

/** Where computed fingerprints are kept between calls (the client's memo). */
export interface FingerprintCache {
  get(key: string): string | undefined;
  add(key: string, fingerprint: string): void;
}

function identityKeys(id: PublicIdentity): Uint8Array {
  const keys = new Uint8Array(64);
  keys.set(id.x25519PublicKey, 0);
  keys.set(id.ed25519PublicKey, 32);
  return keys;
}

/** The cache's key: the user id, a NUL, then the 64 key bytes in base64url. */
export function fingerprintCacheKey(id: PublicIdentity): string {
  return id.userId + "\u0000" + base64urlEncode(identityKeys(id));
}

/**
 * 30 bytes that stand for the user's keys: 5,200 rounds of SHA-512 over a version,
 * the keys and the user id. The identity version is not hashed.
 */
export function identityFingerprint(id: PublicIdentity, cache?: FingerprintCache): Uint8Array {
  if (id.x25519PublicKey.length !== 32 || id.ed25519PublicKey.length !== 32) {
    throw new TypeError("an identity has two 32-byte public keys");
  }
  const key = cache ? fingerprintCacheKey(id) : "";
  const cached = cache?.get(key);
  if (cached !== undefined) {
    try {
      const bytes = base64urlDecode(cached);
      if (bytes.length === FINGERPRINT_BYTES) return bytes;
    } catch {
      // a damaged entry is computed again
    }
  }
  const keys = identityKeys(id);
  const user = utf8Encode(id.userId);
  let h: Uint8Array = new Uint8Array(2 + 64 + user.length);
  h[1] = 1;
  h.set(keys, 2);
  h.set(user, 66);
  const buf = new Uint8Array(64 + 64);
  buf.set(keys, 64);
  for (let i = 0; i < ROUNDS; i++) {
    if (h.length === 64) {
      buf.set(h, 0);
      h = sha512(buf);
    } else {
      const first = new Uint8Array(h.length + 64);
      first.set(h, 0);
      first.set(keys, h.length);
      h = sha512(first);
    }
  }
  const fingerprint = h.slice(0, FINGERPRINT_BYTES);
  cache?.add(key, base64urlEncode(fingerprint));
  return fingerprint;
}

/** 30 digits: each 5-byte group as a big-endian number modulo 100,000, five digits each. */
export function fingerprintDigits(fingerprint: Uint8Array): string {
  if (fingerprint.length !== FINGERPRINT_BYTES) throw new TypeError("a fingerprint has 30 bytes");
  let out = "";
  for (let g = 0; g < 6; g++) {
    let n = 0;
    for (let i = 0; i < 5; i++) n = n * 256 + fingerprint[g * 5 + i]!;
    out += String(n % 100000).padStart(5, "0");
  }
  return out;
}

// Both people order the two halves the same way: the smaller digit text first.
function ordered(a: PublicIdentity, b: PublicIdentity, cache?: FingerprintCache) {
  const fa = identityFingerprint(a, cache);
  const fb = identityFingerprint(b, cache);
  const da = fingerprintDigits(fa);
  const db = fingerprintDigits(fb);
  return db < da ? { first: fb, second: fa, digits: db + da } : { first: fa, second: fb, digits: da + db };
}

/** The 60 digits both people see, whichever of them computes it. */
export function safetyNumber(a: PublicIdentity, b: PublicIdentity, cache?: FingerprintCache): string {
  return ordered(a, b, cache).digits;
}

/** The 60 digits as the 12 blocks of five that are shown (3 columns, 4 rows). */
export function safetyNumberBlocks(number: string): string[] {
  return Array.from({ length: 12 }, (_, i) => number.slice(i * 5, i * 5 + 5));
}

function payloadBytes(a: PublicIdentity, b: PublicIdentity, cache?: FingerprintCache): Uint8Array {
  const { first, second } = ordered(a, b, cache);
  const out = new Uint8Array(1 + 2 * FINGERPRINT_BYTES);
  out[0] = 1;
  out.set(first, 1);
  out.set(second, 1 + FINGERPRINT_BYTES);
  return out;
}

/** What the verification QR code carries (error correction level M). */
export function safetyQrPayload(a: PublicIdentity, b: PublicIdentity, cache?: FingerprintCache): string {
  return base64urlEncode(payloadBytes(a, b, cache));
}

/** True when a scanned text is exactly this pair's payload; compared in constant time. */
export function verifySafetyQr(scanned: string, a: PublicIdentity, b: PublicIdentity, cache?: FingerprintCache): boolean {
  let bytes: Uint8Array;
  try {
    bytes = base64urlDecode(scanned.trim());
  } catch {
    return false;
  }
  const expected = payloadBytes(a, b, cache);
  return bytes.length === expected.length && constantTimeEqual(bytes, expected);
}
