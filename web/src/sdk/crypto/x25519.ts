import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";
import { rawSodium, withHeap } from "./wasm_heap";

export const X25519_KEY_BYTES = 32;

/** The public key of an X25519 secret key (scalar times the base point). */
export function x25519PublicKey(secretKey: Uint8Array): Uint8Array {
  const s = requireSodium();
  assertBytes(secretKey, X25519_KEY_BYTES, "x25519 secret key");
  const m = rawSodium();
  if (!m) return s.crypto_scalarmult_base(secretKey);
  return withHeap(m, 2 * X25519_KEY_BYTES, (n) => {
    const q = n + X25519_KEY_BYTES;
    m.HEAPU8.set(secretKey, n);
    if (m._crypto_scalarmult_base(q, n) !== 0) throw new CryptoError("INVALID_INPUT", "invalid X25519 secret key");
    return m.HEAPU8.slice(q, q + X25519_KEY_BYTES);
  });
}

/**
 * The raw shared secret; the caller wipes it. libsodium refuses a low-order peer key (the
 * result would be all zeros, known to anyone), and so do we.
 */
export function x25519SharedSecret(secretKey: Uint8Array, peerPublicKey: Uint8Array): Uint8Array {
  const s = requireSodium();
  assertBytes(secretKey, X25519_KEY_BYTES, "x25519 secret key");
  assertBytes(peerPublicKey, X25519_KEY_BYTES, "x25519 public key");
  const m = rawSodium();
  if (!m) {
    try {
      return s.crypto_scalarmult(secretKey, peerPublicKey);
    } catch {
      throw new CryptoError("INVALID_INPUT", "invalid X25519 public key");
    }
  }
  return withHeap(m, 3 * X25519_KEY_BYTES, (n) => {
    const p = n + X25519_KEY_BYTES;
    const q = p + X25519_KEY_BYTES;
    m.HEAPU8.set(secretKey, n);
    m.HEAPU8.set(peerPublicKey, p);
    if (m._crypto_scalarmult(q, n, p) !== 0) throw new CryptoError("INVALID_INPUT", "invalid X25519 public key");
    return m.HEAPU8.slice(q, q + X25519_KEY_BYTES);
  });
}
