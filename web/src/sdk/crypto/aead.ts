import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";
import { rawSodium, withHeap } from "./wasm_heap";

export const AEAD_KEY_BYTES = 32;
export const AEAD_NONCE_BYTES = 24;
export const AEAD_TAG_BYTES = 16;

/** `prefix` followed by the XChaCha20-Poly1305 ciphertext and tag, in one allocation. */
export function aeadSeal(prefix: Uint8Array, plaintext: Uint8Array, ad: Uint8Array, nonce: Uint8Array, key: Uint8Array): Uint8Array {
  const s = requireSodium();
  const m = rawSodium();
  if (!m) {
    const ct = s.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
    const out = new Uint8Array(prefix.length + ct.length);
    out.set(prefix);
    out.set(ct, prefix.length);
    return out;
  }
  const outLength = prefix.length + plaintext.length + AEAD_TAG_BYTES;
  const size = AEAD_KEY_BYTES + AEAD_NONCE_BYTES + ad.length + plaintext.length + outLength;
  return withHeap(m, size, (base) => {
    const k = base;
    const n = k + AEAD_KEY_BYTES;
    const a = n + AEAD_NONCE_BYTES;
    const p = a + ad.length;
    const out = p + plaintext.length;
    const heap = m.HEAPU8;
    heap.set(key, k);
    heap.set(nonce, n);
    heap.set(ad, a);
    heap.set(plaintext, p);
    heap.set(prefix, out);
    const c = out + prefix.length;
    if (m._crypto_aead_xchacha20poly1305_ietf_encrypt(c, 0, p, plaintext.length, 0, a, ad.length, 0, 0, n, k) !== 0) {
      throw new CryptoError("INVALID_INPUT", "encryption refused its input");
    }
    return m.HEAPU8.slice(out, out + outLength);
  });
}

/** The plaintext, or undefined when the tag does not verify. */
export function aeadOpen(ciphertext: Uint8Array, ad: Uint8Array, nonce: Uint8Array, key: Uint8Array): Uint8Array | undefined {
  const s = requireSodium();
  if (ciphertext.length < AEAD_TAG_BYTES) return undefined;
  const m = rawSodium();
  if (!m) {
    try {
      return s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, ciphertext, ad, nonce, key);
    } catch {
      return undefined;
    }
  }
  const plainLength = ciphertext.length - AEAD_TAG_BYTES;
  const size = AEAD_KEY_BYTES + AEAD_NONCE_BYTES + ad.length + ciphertext.length + plainLength;
  return withHeap(m, size, (base) => {
    const k = base;
    const n = k + AEAD_KEY_BYTES;
    const a = n + AEAD_NONCE_BYTES;
    const c = a + ad.length;
    const out = c + ciphertext.length;
    const heap = m.HEAPU8;
    heap.set(key, k);
    heap.set(nonce, n);
    heap.set(ad, a);
    heap.set(ciphertext, c);
    if (m._crypto_aead_xchacha20poly1305_ietf_decrypt(out, 0, 0, c, ciphertext.length, 0, a, ad.length, 0, n, k) !== 0) {
      return undefined;
    }
    return m.HEAPU8.slice(out, out + plainLength);
  });
}
