import { randomBytes } from "node:crypto";
import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { aeadOpenWith, aeadSealWith, nonceFirst } from "../aead";
import { concatBytes } from "../bytes";
import { holdsAny } from "../fixtures/heap_probe";
import { initCrypto } from "../sodium";
import { instantiateCore, requireCore, simdSupported, type AeadCore } from "./core";

// Around the 16-byte Poly1305 and 64-byte ChaCha20 blocks, the SIMD build's two-block Poly1305
// step (32 B), its four-block ChaCha20 step (256 B, the first and the last), the one block it makes
// for a last 64 bytes or fewer (193-256), its three-block steps in between (449, 641), and the
// envelope sizes; the last grows the module's memory.
const LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 96, 97, 193, 255, 256, 257, 448, 449, 640, 641, 8145, 12288, 70_000];
const AD_LENGTHS = [0, 1, 15, 16, 17, 31, 64, 65, 200];

// node:crypto's: the library's own random bytes take a long while for 70 kB in Node.
const random = (n: number) => new Uint8Array(randomBytes(n));
const flip = (b: Uint8Array, at: number) => {
  const out = b.slice();
  out[at]! ^= 1 << (at % 8);
  return out;
};
// Vitest's deep equality walks long arrays element by element; a hex text compares at once.
const hex = (b: Uint8Array | undefined) => (b ? Buffer.from(b.buffer, b.byteOffset, b.length).toString("hex") : b);

it("loads the SIMD build where the engine validates SIMD", async () => {
  await initCrypto();
  expect(requireCore().build).toBe(simdSupported() ? "simd" : "scalar");
});

describe.each(["simd", "scalar"] as const)("our XChaCha20-Poly1305 core, %s build", (build) => {
  let core: AeadCore;
  beforeAll(async () => {
    await initCrypto();
    core = await instantiateCore(build);
  });

  const cases = () =>
    LENGTHS.map((n, i) => ({
      plaintext: random(n),
      ad: random(AD_LENGTHS[i % AD_LENGTHS.length]!),
      nonce: random(24),
      key: random(32),
    }));

  it("seals and opens byte for byte as libsodium.js does", () => {
    expect(core.build).toBe(build);
    for (const { plaintext, ad, nonce, key } of cases()) {
      const reference = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, ad, null, nonce, key);
      const sealed = aeadSealWith(core, nonce, plaintext, nonceFirst(ad), key);
      expect(hex(sealed.subarray(24)), `${plaintext.length} bytes`).toBe(hex(reference));
      expect(hex(aeadOpenWith(core, concatBytes(nonce, reference), nonceFirst(ad), key)), `${plaintext.length} bytes`).toBe(hex(plaintext));
    }
  });

  it("refuses a flipped bit in the tag, the ciphertext, the associated data or either part of the nonce, writing nothing", () => {
    for (const { plaintext, ad, nonce, key } of cases()) {
      const sealed = aeadSealWith(core, nonce, plaintext, nonceFirst(ad), key);
      const n = plaintext.length;
      const damaged = [
        ["tag", flip(sealed, sealed.length - 1 - (n % 16)), ad],
        ["nonce, HChaCha20 part", flip(sealed, n % 16), ad],
        ["nonce, ChaCha20 part", flip(sealed, 16 + (n % 8)), ad],
        ["associated data", sealed, ad.length > 0 ? flip(ad, ad.length >> 1) : new Uint8Array([0])],
        ...(n > 0 ? [["ciphertext", flip(sealed, 24 + (n >> 1)), ad] as const] : []),
      ] as const;
      for (const [what, blob, otherAd] of damaged) {
        const into = new Uint8Array(n).fill(0x55);
        expect(aeadOpenWith(core, blob, nonceFirst(otherAd), key, into), `${what}, ${n} bytes`).toBeUndefined();
        expect(into.findIndex((v) => v !== 0x55), `${what}, ${n} bytes: written`).toBe(-1);
      }
    }
  });

  it("leaves neither key, subkey, Poly1305 key, keystream nor plaintext in its memory", () => {
    for (const { plaintext, ad, nonce, key } of cases().filter((c) => c.plaintext.length >= 16)) {
      const subkey = sodium.crypto_core_hchacha20(nonce.subarray(0, 16), key, null);
      const nonce12 = concatBytes(new Uint8Array(4), nonce.subarray(16));
      const keystream = sodium.crypto_stream_chacha20_ietf_xor_ic(new Uint8Array(64 + plaintext.length), nonce12, 0, subkey);
      const secrets = [key, subkey, keystream, plaintext];
      const sealed = aeadSealWith(core, nonce, plaintext, nonceFirst(ad), key);
      expect(holdsAny(core.heap, secrets), `seal, ${plaintext.length} bytes`).toBe(false);
      expect(hex(aeadOpenWith(core, sealed, nonceFirst(ad), key))).toBe(hex(plaintext));
      expect(holdsAny(core.heap, secrets), `open, ${plaintext.length} bytes`).toBe(false);
    }
  });
});
