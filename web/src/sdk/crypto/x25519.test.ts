import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { toHex } from "./bytes";
import { initCrypto } from "./sodium";
import { x25519PublicKey, x25519SharedSecret } from "./x25519";

const hex = (h: string) => Uint8Array.from(Buffer.from(h, "hex"));

describe("X25519", () => {
  beforeAll(initCrypto);

  it.each([
    // RFC 7748 section 5.2, first vector, and the one-iteration value of the 9-ladder.
    [
      "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
      "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
      "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
    ],
    [
      "0900000000000000000000000000000000000000000000000000000000000000",
      "0900000000000000000000000000000000000000000000000000000000000000",
      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
    ],
  ])("RFC 7748 scalar multiplication %#", (scalar, u, out) => {
    expect(toHex(x25519SharedSecret(hex(scalar), hex(u)))).toBe(out);
  });

  it("RFC 7748 section 6.1 key agreement", () => {
    const a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const aPub = x25519PublicKey(a);
    const bPub = x25519PublicKey(b);
    expect(toHex(aPub)).toBe("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    expect(toHex(bPub)).toBe("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    expect(toHex(x25519SharedSecret(a, bPub))).toBe(shared);
    expect(toHex(x25519SharedSecret(b, aPub))).toBe(shared);
  });

  it.each([
    ["all zeros", "00".repeat(32)],
    ["one (order 1)", "01" + "00".repeat(31)],
    ["a point of order 8", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"],
  ])("refuses the low-order public key %s", (_name, pk) => {
    expect(() => x25519SharedSecret(new Uint8Array(32).fill(7), hex(pk))).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message: "invalid X25519 public key" }),
    );
  });

  it("gives the same results through the wrappers when the raw module is not reachable", () => {
    const holder = sodium as unknown as { libsodium: unknown };
    const a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const bPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      expect(toHex(x25519PublicKey(a))).toBe("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
      expect(toHex(x25519SharedSecret(a, bPub))).toBe("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
      expect(() => x25519SharedSecret(a, new Uint8Array(32))).toThrow(expect.objectContaining({ message: "invalid X25519 public key" }));
    } finally {
      holder.libsodium = saved;
    }
  });
});
