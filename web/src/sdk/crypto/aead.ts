import { CryptoError } from "./errors";
import { requireSodium } from "./sodium";
import { rawSodium, withHeap, type RawSodium } from "./wasm_heap";

export const AEAD_KEY_BYTES = 32;
export const AEAD_NONCE_BYTES = 24;
export const AEAD_TAG_BYTES = 16;

/**
 * How a sealed message is laid out: `headerLength` bytes in front of the ciphertext, the nonce
 * among them at `nonceAt`, and associated data made of the first `adHeadLength` header bytes
 * followed by `tailLength` bytes that `writeTail` puts at `at`. An envelope's header is both
 * nonce and associated data, so it goes into the heap once.
 */
export interface SealedLayout {
  headerLength: number;
  nonceAt: number;
  adHeadLength: number;
  tailLength: number;
  writeTail(out: Uint8Array, at: number): void;
}

/** The usual form: the nonce in front, `ad` as the whole associated data. */
export function nonceFirst(ad: Uint8Array): SealedLayout {
  return { headerLength: AEAD_NONCE_BYTES, nonceAt: 0, adHeadLength: 0, tailLength: ad.length, writeTail: (out, at) => out.set(ad, at) };
}

function checkLayout(headerLength: number, layout: SealedLayout): void {
  if (headerLength !== layout.headerLength || layout.nonceAt + AEAD_NONCE_BYTES > headerLength || layout.adHeadLength > headerLength) {
    throw new CryptoError("INVALID_INPUT", "header does not fit its layout");
  }
}

function sealRaw(m: RawSodium, header: Uint8Array, plaintext: Uint8Array, layout: SealedLayout, key: Uint8Array): Uint8Array {
  const adLength = layout.adHeadLength + layout.tailLength;
  const outLength = header.length + plaintext.length + AEAD_TAG_BYTES;
  // Secrets first: only the key and the plaintext need wiping afterwards.
  const secret = AEAD_KEY_BYTES + plaintext.length;
  return withHeap(
    m,
    secret + adLength + outLength,
    (k) => {
      const p = k + AEAD_KEY_BYTES;
      const a = p + plaintext.length;
      const out = a + adLength;
      const heap = m.HEAPU8;
      heap.set(key, k);
      heap.set(plaintext, p);
      heap.set(header, out);
      heap.copyWithin(a, out, out + layout.adHeadLength);
      layout.writeTail(heap, a + layout.adHeadLength);
      const c = out + header.length;
      if (m._crypto_aead_xchacha20poly1305_ietf_encrypt(c, 0, p, plaintext.length, 0, a, adLength, 0, 0, out + layout.nonceAt, k) !== 0) {
        throw new CryptoError("INVALID_INPUT", "encryption refused its input");
      }
      return m.HEAPU8.slice(out, out + outLength);
    },
    secret,
  );
}

function openRaw(m: RawSodium, sealed: Uint8Array, layout: SealedLayout, key: Uint8Array, into?: Uint8Array): Uint8Array | undefined {
  const cipherLength = sealed.length - layout.headerLength;
  const plainLength = cipherLength - AEAD_TAG_BYTES;
  const adLength = layout.adHeadLength + layout.tailLength;
  const secret = AEAD_KEY_BYTES + plainLength;
  return withHeap(
    m,
    secret + adLength + sealed.length,
    (k) => {
      const out = k + AEAD_KEY_BYTES;
      const a = out + plainLength;
      const s = a + adLength;
      const heap = m.HEAPU8;
      // Short copies by hand: set() and copyWithin() cost more than the bytes here.
      for (let i = 0; i < AEAD_KEY_BYTES; i++) heap[k + i] = key[i]!;
      for (let i = 0; i < layout.adHeadLength; i++) heap[a + i] = sealed[i]!;
      heap.set(sealed, s);
      layout.writeTail(heap, a + layout.adHeadLength);
      const c = s + layout.headerLength;
      if (m._crypto_aead_xchacha20poly1305_ietf_decrypt(out, 0, 0, c, cipherLength, 0, a, adLength, 0, s + layout.nonceAt, k) !== 0) {
        return undefined;
      }
      if (!into) return m.HEAPU8.slice(out, out + plainLength);
      const view = into.subarray(0, plainLength);
      view.set(m.HEAPU8.subarray(out, out + plainLength));
      return view;
    },
    secret,
  );
}

function fullAd(head: Uint8Array, layout: SealedLayout): Uint8Array {
  const ad = new Uint8Array(layout.adHeadLength + layout.tailLength);
  ad.set(head.subarray(0, layout.adHeadLength));
  layout.writeTail(ad, layout.adHeadLength);
  return ad;
}

/** `header` followed by the XChaCha20-Poly1305 ciphertext and tag, in one allocation. */
export function aeadSeal(header: Uint8Array, plaintext: Uint8Array, layout: SealedLayout, key: Uint8Array): Uint8Array {
  const s = requireSodium();
  checkLayout(header.length, layout);
  const m = rawSodium();
  if (m) return sealRaw(m, header, plaintext, layout, key);
  const nonce = header.subarray(layout.nonceAt, layout.nonceAt + AEAD_NONCE_BYTES);
  const ct = s.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, fullAd(header, layout), null, nonce, key);
  const out = new Uint8Array(header.length + ct.length);
  out.set(header);
  out.set(ct, header.length);
  return out;
}

/**
 * The plaintext of what aeadSeal made with the same layout, or undefined when the tag does not
 * verify. With `into` (room for the plaintext) it is written there and a view of it returned:
 * no allocation, which costs more than opening a small record.
 */
export function aeadOpen(sealed: Uint8Array, layout: SealedLayout, key: Uint8Array, into?: Uint8Array): Uint8Array | undefined {
  const s = requireSodium();
  if (sealed.length < layout.headerLength + AEAD_TAG_BYTES) return undefined;
  checkLayout(layout.headerLength, layout);
  const m = rawSodium();
  if (into && into.length < sealed.length - layout.headerLength - AEAD_TAG_BYTES) throw new CryptoError("INVALID_INPUT", "no room for the plaintext");
  if (m) return openRaw(m, sealed, layout, key, into);
  const nonce = sealed.subarray(layout.nonceAt, layout.nonceAt + AEAD_NONCE_BYTES);
  try {
    return s.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed.subarray(layout.headerLength), fullAd(sealed, layout), nonce, key);
  } catch {
    return undefined;
  }
}
