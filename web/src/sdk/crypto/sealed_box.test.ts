import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { boxKeyPair, openSealed, sealToPublicKey } from "./sealed_box";
import { initCrypto, randomBytes } from "./sodium";

describe("sealed boxes", () => {
  beforeAll(initCrypto);

  it("interoperate with the library's wrappers in both directions", () => {
    for (const n of [0, 1, 100, 5000]) {
      const message = randomBytes(n);
      const ours = boxKeyPair();
      const theirs = sodium.crypto_box_keypair();
      expect(sodium.crypto_scalarmult_base(ours.secretKey)).toEqual(ours.publicKey);
      const sealed = sealToPublicKey(message, theirs.publicKey);
      expect(sealed).toHaveLength(n + 48);
      expect(sodium.crypto_box_seal_open(sealed, theirs.publicKey, theirs.privateKey)).toEqual(message);
      expect(openSealed(sodium.crypto_box_seal(message, ours.publicKey), ours)).toEqual(message);
    }
  });

  it("does not open for another key pair, a damaged box or a short one", () => {
    const pair = boxKeyPair();
    const sealed = sealToPublicKey(new Uint8Array([1, 2, 3]), pair.publicKey);
    expect(openSealed(sealed, boxKeyPair())).toBeUndefined();
    expect(openSealed(sealed.map((v, i) => (i === 50 ? v ^ 1 : v)), pair)).toBeUndefined();
    expect(openSealed(sealed.subarray(0, 47), pair)).toBeUndefined();
  });

  it("works through the wrappers when the raw module is hidden", () => {
    const holder = sodium as unknown as { libsodium: unknown };
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      const pair = boxKeyPair();
      const message = randomBytes(33);
      expect(openSealed(sealToPublicKey(message, pair.publicKey), pair)).toEqual(message);
      expect(openSealed(new Uint8Array(60), pair)).toBeUndefined();
    } finally {
      holder.libsodium = saved;
    }
  });
});
