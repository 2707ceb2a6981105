import sodium from "libsodium-wrappers-sumo";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { aeadOpen, aeadSeal } from "./aead";
import { initCrypto, randomBytes } from "./sodium";

type Raw = { HEAPU8: Uint8Array; _free(p: number): void };
const holder = sodium as unknown as { libsodium: Raw | undefined };

describe("XChaCha20-Poly1305 on the WASM heap", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  type Case = { plaintext: Uint8Array; ad: Uint8Array; nonce: Uint8Array; key: Uint8Array };
  const cases: Case[] = [];
  beforeAll(() => {
    for (const n of [0, 1, 255, 256, 4097]) {
      cases.push({ plaintext: randomBytes(n), ad: randomBytes(n % 70), nonce: randomBytes(24), key: randomBytes(32) });
    }
  });

  it("agrees with the library's own wrappers in both directions", () => {
    for (const { plaintext, ad, nonce, key } of cases) {
      const prefix = new Uint8Array([1, 2, 3]);
      const sealed = aeadSeal(prefix, plaintext, ad, nonce, key);
      const reference = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
      expect([...sealed.subarray(0, 3)]).toEqual([1, 2, 3]);
      expect(sealed.subarray(3)).toEqual(reference);
      expect(aeadOpen(reference, ad, nonce, key)).toEqual(plaintext);
    }
  });

  it("reports a failed tag, a short input or other associated data as undefined", () => {
    const { plaintext, ad, nonce, key } = cases[2]!;
    const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
    expect(aeadOpen(ct.map((v, i) => (i === 0 ? v ^ 1 : v)), ad, nonce, key)).toBeUndefined();
    expect(aeadOpen(ct, new Uint8Array([...ad, 0]), nonce, key)).toBeUndefined();
    expect(aeadOpen(ct.subarray(0, 15), ad, nonce, key)).toBeUndefined();
  });

  it("wipes its heap copies of key and plaintext before freeing them", () => {
    const raw = holder.libsodium!;
    const { plaintext, ad, nonce, key } = cases[3]!;
    const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
    const realFree = raw._free.bind(raw);
    const left: boolean[] = [];
    vi.spyOn(raw, "_free").mockImplementation((p: number) => {
      // Key first, then nonce, associated data, ciphertext and the plaintext out.
      const size = 32 + 24 + ad.length + ct.length + plaintext.length;
      left.push(raw.HEAPU8.subarray(p, p + size).some((b) => b !== 0));
      realFree(p);
    });
    expect(aeadOpen(ct, ad, nonce, key)).toEqual(plaintext);
    expect(aeadOpen(ct.map((v, i) => (i === 5 ? v ^ 1 : v)), ad, nonce, key)).toBeUndefined();
    aeadSeal(new Uint8Array(0), plaintext, ad, nonce, key);
    expect(left).toEqual([false, false, false]);
  });

  it("falls back to the wrappers when the raw module is not reachable", () => {
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      for (const { plaintext, ad, nonce, key } of cases) {
        const sealed = aeadSeal(new Uint8Array([9]), plaintext, ad, nonce, key);
        expect(sealed.subarray(1)).toEqual(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key));
        expect(aeadOpen(sealed.subarray(1), ad, nonce, key)).toEqual(plaintext);
        expect(aeadOpen(sealed.subarray(1), ad, nonce, new Uint8Array(32))).toBeUndefined();
      }
    } finally {
      holder.libsodium = saved;
    }
  });
});
