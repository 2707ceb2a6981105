import { requireCore, withCore, type AeadCore } from "./aead_core/core";
import { CryptoError } from "./errors";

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

function sealRaw(core: AeadCore, header: Uint8Array, plaintext: Uint8Array, layout: SealedLayout, key: Uint8Array): Uint8Array {
  const adLength = layout.adHeadLength + layout.tailLength;
  const outLength = header.length + plaintext.length + AEAD_TAG_BYTES;
  // Secrets first: only the key and the plaintext need wiping afterwards.
  const secret = AEAD_KEY_BYTES + plaintext.length;
  return withCore(
    core,
    secret + adLength + outLength,
    (heap, k) => {
      const p = k + AEAD_KEY_BYTES;
      const a = p + plaintext.length;
      const out = a + adLength;
      heap.set(key, k);
      heap.set(plaintext, p);
      heap.set(header, out);
      heap.copyWithin(a, out, out + layout.adHeadLength);
      layout.writeTail(heap, a + layout.adHeadLength);
      core.seal(out + header.length, p, plaintext.length, a, adLength, out + layout.nonceAt, k);
      return heap.slice(out, out + outLength);
    },
    secret,
  );
}

function openRaw(core: AeadCore, sealed: Uint8Array, layout: SealedLayout, key: Uint8Array, into?: Uint8Array): Uint8Array | undefined {
  const cipherLength = sealed.length - layout.headerLength;
  const plainLength = cipherLength - AEAD_TAG_BYTES;
  const adLength = layout.adHeadLength + layout.tailLength;
  const secret = AEAD_KEY_BYTES + plainLength;
  return withCore(
    core,
    secret + adLength + sealed.length,
    (heap, k) => {
      const out = k + AEAD_KEY_BYTES;
      const a = out + plainLength;
      const s = a + adLength;
      // Short copies by hand: set() and copyWithin() cost more than the bytes here.
      for (let i = 0; i < AEAD_KEY_BYTES; i++) heap[k + i] = key[i]!;
      for (let i = 0; i < layout.adHeadLength; i++) heap[a + i] = sealed[i]!;
      heap.set(sealed, s);
      layout.writeTail(heap, a + layout.adHeadLength);
      if (core.open(out, s + layout.headerLength, cipherLength, a, adLength, s + layout.nonceAt, k) !== 0) return undefined;
      if (!into) return heap.slice(out, out + plainLength);
      const view = into.subarray(0, plainLength);
      view.set(heap.subarray(out, out + plainLength));
      return view;
    },
    secret,
  );
}

/** aeadSeal on a given instance of the core (tests run both builds). */
export function aeadSealWith(core: AeadCore, header: Uint8Array, plaintext: Uint8Array, layout: SealedLayout, key: Uint8Array): Uint8Array {
  checkLayout(header.length, layout);
  return sealRaw(core, header, plaintext, layout, key);
}

/** aeadOpen on a given instance of the core. */
export function aeadOpenWith(core: AeadCore, sealed: Uint8Array, layout: SealedLayout, key: Uint8Array, into?: Uint8Array): Uint8Array | undefined {
  if (sealed.length < layout.headerLength + AEAD_TAG_BYTES) return undefined;
  checkLayout(layout.headerLength, layout);
  if (into && into.length < sealed.length - layout.headerLength - AEAD_TAG_BYTES) throw new CryptoError("INVALID_INPUT", "no room for the plaintext");
  return openRaw(core, sealed, layout, key, into);
}

/** `header` followed by the XChaCha20-Poly1305 ciphertext and tag, in one allocation. */
export function aeadSeal(header: Uint8Array, plaintext: Uint8Array, layout: SealedLayout, key: Uint8Array): Uint8Array {
  return aeadSealWith(requireCore(), header, plaintext, layout, key);
}

/**
 * The plaintext of what aeadSeal made with the same layout, or undefined when the tag does not
 * verify. With `into` (room for the plaintext) it is written there and a view of it returned:
 * no allocation, which costs more than opening a small record.
 */
export function aeadOpen(sealed: Uint8Array, layout: SealedLayout, key: Uint8Array, into?: Uint8Array): Uint8Array | undefined {
  return aeadOpenWith(requireCore(), sealed, layout, key, into);
}
