import sodium from "libsodium-wrappers-sumo";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { aeadOpen, aeadSeal, nonceFirst, type SealedLayout } from "./aead";
import { concatBytes } from "./bytes";
import { requireCore } from "./aead_core/core";
import { holdsAny } from "./fixtures/heap_probe";
import { initCrypto, randomBytes } from "./sodium";

const holder = sodium as unknown as { libsodium: unknown };

/** A 3-byte prefix and the nonce as header, all of it in front of `ad` in the associated data. */
function headered(ad: Uint8Array): SealedLayout {
  return { headerLength: 27, nonceAt: 3, adHeadLength: 27, tailLength: ad.length, writeTail: (out, at) => out.set(ad, at) };
}

describe("XChaCha20-Poly1305 on the WASM heap", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  type Case = { plaintext: Uint8Array; ad: Uint8Array; nonce: Uint8Array; key: Uint8Array };
  const cases: Case[] = [];
  beforeAll(() => {
    // The last is larger than the block kept for small calls.
    for (const n of [0, 1, 255, 256, 4097, 70_000]) {
      cases.push({ plaintext: randomBytes(n), ad: randomBytes(n % 70), nonce: randomBytes(24), key: randomBytes(32) });
    }
  });

  it("agrees with the library's own wrappers in both directions, nonce first or inside a header", () => {
    for (const { plaintext, ad, nonce, key } of cases) {
      const reference = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
      const sealed = aeadSeal(nonce, plaintext, nonceFirst(ad), key);
      expect(sealed.subarray(0, 24)).toEqual(nonce);
      expect(sealed.subarray(24)).toEqual(reference);
      expect(aeadOpen(concatBytes(nonce, reference), nonceFirst(ad), key)).toEqual(plaintext);

      const header = concatBytes(new Uint8Array([1, 2, 3]), nonce);
      const withHeader = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, concatBytes(header, ad), null, nonce, key);
      const ours = aeadSeal(header, plaintext, headered(ad), key);
      expect(ours).toEqual(concatBytes(header, withHeader));
      expect(aeadOpen(ours, headered(ad), key)).toEqual(plaintext);
    }
  });

  it("reports a failed tag, a short input or other associated data as undefined", () => {
    const { plaintext, ad, nonce, key } = cases[2]!;
    const sealed = aeadSeal(nonce, plaintext, nonceFirst(ad), key);
    expect(aeadOpen(sealed.map((v, i) => (i === 30 ? v ^ 1 : v)), nonceFirst(ad), key)).toBeUndefined();
    expect(aeadOpen(sealed.map((v, i) => (i === 0 ? v ^ 1 : v)), nonceFirst(ad), key)).toBeUndefined();
    expect(aeadOpen(sealed, nonceFirst(new Uint8Array([...ad, 0])), key)).toBeUndefined();
    expect(aeadOpen(sealed.subarray(0, 24 + 15), nonceFirst(ad), key)).toBeUndefined();
    // The header is associated data: a changed prefix byte fails as well.
    const ours = aeadSeal(concatBytes(new Uint8Array([1, 2, 3]), nonce), plaintext, headered(ad), key);
    expect(aeadOpen(ours.map((v, i) => (i === 1 ? v ^ 1 : v)), headered(ad), key)).toBeUndefined();
  });

  it("refuses a header that does not fit its layout", () => {
    const { plaintext, ad, key } = cases[1]!;
    expect(() => aeadSeal(new Uint8Array(23), plaintext, nonceFirst(ad), key)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
    expect(() => aeadOpen(new Uint8Array(60), { ...headered(ad), nonceAt: 4 }, key)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
  });

  it("leaves no key or plaintext in the core's memory after a call, small or grown", () => {
    const left = (...secrets: Uint8Array[]) => holdsAny(requireCore().heap, secrets);
    for (const { plaintext, ad, nonce, key } of cases.filter((c) => c.plaintext.length > 0)) {
      const sealed = aeadSeal(nonce, plaintext, nonceFirst(ad), key);
      expect(left(key, plaintext)).toBe(false);
      expect(aeadOpen(sealed, nonceFirst(ad), key)).toEqual(plaintext);
      expect(left(key, plaintext)).toBe(false);
      expect(aeadOpen(sealed.map((v, i) => (i === 40 ? v ^ 1 : v)), nonceFirst(ad), key)).toBeUndefined();
      expect(left(key, plaintext)).toBe(false);
    }
  });

  it("falls back to the wrappers when the raw module is not reachable", () => {
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      for (const { plaintext, ad, nonce, key } of cases) {
        const sealed = aeadSeal(nonce, plaintext, nonceFirst(ad), key);
        expect(sealed.subarray(24)).toEqual(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key));
        expect(aeadOpen(sealed, nonceFirst(ad), key)).toEqual(plaintext);
        expect(aeadOpen(sealed, nonceFirst(ad), new Uint8Array(32))).toBeUndefined();
        const header = concatBytes(new Uint8Array([1, 2, 3]), nonce);
        expect(aeadOpen(aeadSeal(header, plaintext, headered(ad), key), headered(ad), key)).toEqual(plaintext);
      }
    } finally {
      holder.libsodium = saved;
    }
  });
});
