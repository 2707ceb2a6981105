import sodium from "libsodium-wrappers-sumo";
import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";

/** The raw Emscripten module under the wrappers; 64-bit lengths are passed as two 32-bit halves. */
interface RawSodium {
  HEAPU8: Uint8Array;
  _malloc(size: number): number;
  _free(ptr: number): void;
  _crypto_aead_xchacha20poly1305_ietf_encrypt(
    c: number, clenP: number, m: number, mlen: number, mlenHi: number,
    ad: number, adlen: number, adlenHi: number, nsec: number, npub: number, k: number,
  ): number;
  _crypto_aead_xchacha20poly1305_ietf_decrypt(
    m: number, mlenP: number, nsec: number, c: number, clen: number, clenHi: number,
    ad: number, adlen: number, adlenHi: number, npub: number, k: number,
  ): number;
}

export const AEAD_KEY_BYTES = 32;
export const AEAD_NONCE_BYTES = 24;
export const AEAD_TAG_BYTES = 16;

function raw(): RawSodium | undefined {
  const m = (sodium as unknown as { libsodium?: Partial<RawSodium> }).libsodium;
  return m &&
    typeof m._malloc === "function" &&
    typeof m._free === "function" &&
    typeof m._crypto_aead_xchacha20poly1305_ietf_encrypt === "function" &&
    typeof m._crypto_aead_xchacha20poly1305_ietf_decrypt === "function" &&
    m.HEAPU8 instanceof Uint8Array
    ? (m as RawSodium)
    : undefined;
}

/**
 * Runs `body` on one heap block of `size` bytes and wipes the block before freeing it. The
 * wrappers free their copies of keys and plaintexts without wiping; this path leaves none,
 * and with one block instead of five it is also the cheaper way to open small records.
 */
function withHeap<T>(m: RawSodium, size: number, body: (base: number) => T): T {
  const base = m._malloc(size);
  if (base === 0) throw new CryptoError("INVALID_INPUT", "input too large");
  try {
    return body(base);
  } finally {
    m.HEAPU8.fill(0, base, base + size);
    m._free(base);
  }
}

/** `prefix` followed by the XChaCha20-Poly1305 ciphertext and tag, in one allocation. */
export function aeadSeal(prefix: Uint8Array, plaintext: Uint8Array, ad: Uint8Array, nonce: Uint8Array, key: Uint8Array): Uint8Array {
  const s = requireSodium();
  const m = raw();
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
  const m = raw();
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
