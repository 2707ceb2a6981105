import sodium from "libsodium-wrappers-sumo";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { toHex } from "./bytes";
import { ed25519KeyPairFromSeed, ed25519Seed, ed25519Sign, ed25519Verify } from "./ed25519";
import { probeHeap } from "./fixtures/heap_probe";
import { initCrypto } from "./sodium";

type Raw = { HEAPU8: Uint8Array; _free(p: number): void; _malloc(n: number): number };
const holder = sodium as unknown as { libsodium: Raw | undefined };
const hex = (h: string) => Uint8Array.from(Buffer.from(h, "hex"));

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const RFC8032 = [
  {
    seed: "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
    pk: "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    msg: "",
    sig: "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
  },
  {
    seed: "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
    pk: "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    msg: "72",
    sig: "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
  },
  {
    seed: "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
    pk: "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
    msg: "af82",
    sig: "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
  },
  {
    seed: "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
    pk: "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
    msg: "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
    sig: "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
  },
];

describe("Ed25519", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  it.each(RFC8032)("RFC 8032 vector with public key $pk", ({ seed, pk, msg, sig }) => {
    const pair = ed25519KeyPairFromSeed(hex(seed));
    expect(toHex(pair.publicKey)).toBe(pk);
    expect(toHex(pair.secretKey)).toBe(seed + pk);
    expect(toHex(ed25519Seed(pair.secretKey))).toBe(seed);
    expect(toHex(ed25519Sign(pair.secretKey, hex(msg)))).toBe(sig);
    expect(ed25519Verify(hex(pk), hex(msg), hex(sig))).toBe(true);
  });

  it("refuses a changed message, signature or key, and malformed inputs, without raising", () => {
    const { pk, msg, sig } = RFC8032[2]!;
    const flip = (h: string, i: number) => hex(h).map((b, j) => (j === i ? b ^ 1 : b));
    expect(ed25519Verify(hex(pk), flip(msg, 0), hex(sig))).toBe(false);
    expect(ed25519Verify(hex(pk), hex(msg), flip(sig, 40))).toBe(false);
    expect(ed25519Verify(flip(pk, 3), hex(msg), hex(sig))).toBe(false);
    expect(ed25519Verify(hex(pk), hex(msg), hex(sig).subarray(0, 63))).toBe(false);
    expect(ed25519Verify(hex(pk).subarray(0, 31), hex(msg), hex(sig))).toBe(false);
    expect(ed25519Verify("key" as never, hex(msg), hex(sig))).toBe(false);
    expect(ed25519Verify(hex(pk), null as never, hex(sig))).toBe(false);
  });

  it("signs only with a 64-byte secret key", () => {
    expect(() => ed25519Sign(new Uint8Array(32), new Uint8Array(1))).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message: "ed25519SecretKey must be 64 bytes" }),
    );
  });

  it("leaves no seed or secret key on the heap after a call", () => {
    const heap = probeHeap({
      _crypto_sign_seed_keypair: (a) => [[a[2]!, 32], [a[1]!, 64]],
      _crypto_sign_detached: (a) => [[a[5]!, 64]],
    });
    const { seed, msg } = RFC8032[1]!;
    const pair = ed25519KeyPairFromSeed(hex(seed));
    ed25519Sign(pair.secretKey, hex(msg));
    expect(heap.dirty()).toEqual([false, false, false]);
  });

  it("gives the same results through the wrappers when the raw module is not reachable", () => {
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      for (const { seed, pk, msg, sig } of RFC8032) {
        const pair = ed25519KeyPairFromSeed(hex(seed));
        expect(toHex(pair.publicKey)).toBe(pk);
        expect(toHex(ed25519Sign(pair.secretKey, hex(msg)))).toBe(sig);
        expect(ed25519Verify(hex(pk), hex(msg), hex(sig))).toBe(true);
        expect(ed25519Verify(hex(pk), hex(msg + "00"), hex(sig))).toBe(false);
      }
    } finally {
      holder.libsodium = saved;
    }
  });
});
