import { describe, expect, it } from "vitest";
import { toHex, utf8Encode } from "./bytes";
import { hkdf, hmacSha256, sha256, sha512 } from "./hashes";

const hex = (s: string) => Uint8Array.from(Buffer.from(s.replace(/\s+/g, ""), "hex"));

describe("SHA-2 (FIPS 180-4 examples)", () => {
  it('hashes "abc"', () => {
    expect(toHex(sha256(utf8Encode("abc")))).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(toHex(sha512(utf8Encode("abc")))).toBe(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a" +
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
    );
  });
});

describe("HMAC-SHA-256 (RFC 4231)", () => {
  it.each([
    ["1", "0b".repeat(20), toHex(utf8Encode("Hi There")), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"],
    ["2", toHex(utf8Encode("Jefe")), toHex(utf8Encode("what do ya want for nothing?")), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"],
    ["3", "aa".repeat(20), "dd".repeat(50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"],
    ["4", "0102030405060708090a0b0c0d0e0f10111213141516171819", "cd".repeat(50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"],
    [
      "6 (key longer than a block)",
      "aa".repeat(131),
      toHex(utf8Encode("Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
    ],
    [
      "7",
      "aa".repeat(131),
      toHex(
        utf8Encode(
          "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm.",
        ),
      ),
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
    ],
  ])("test case %s", (_n, key, data, mac) => {
    expect(toHex(hmacSha256(hex(key), hex(data)))).toBe(mac);
  });
});

describe("HKDF-SHA-256 (RFC 5869)", () => {
  it.each([
    [
      "A.1",
      "0b".repeat(22),
      "000102030405060708090a0b0c",
      "f0f1f2f3f4f5f6f7f8f9",
      42,
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
    ],
    [
      "A.2",
      Array.from({ length: 80 }, (_, i) => i.toString(16).padStart(2, "0")).join(""),
      Array.from({ length: 80 }, (_, i) => (0x60 + i).toString(16).padStart(2, "0")).join(""),
      Array.from({ length: 80 }, (_, i) => (0xb0 + i).toString(16).padStart(2, "0")).join(""),
      82,
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c" +
        "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71" +
        "cc30c58179ec3e87c14c01d5c1f3434f1d87",
    ],
    [
      "A.3 (empty salt and info)",
      "0b".repeat(22),
      "",
      "",
      42,
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
    ],
  ])("test case %s", (_n, ikm, salt, info, length, okm) => {
    expect(toHex(hkdf(hex(ikm), hex(info), hex(salt), length))).toBe(okm);
  });

  it("takes a text label as UTF-8 info and defaults to an empty salt and 32 bytes", () => {
    const ikm = hex("0b".repeat(22));
    const out = hkdf(ikm, "tavimoro/v1/auth");
    expect(out).toHaveLength(32);
    expect(out).toEqual(hkdf(ikm, utf8Encode("tavimoro/v1/auth"), new Uint8Array(0), 32));
  });

  it("refuses a length HKDF cannot produce", () => {
    for (const length of [0, 8161, 1.5]) {
      expect(() => hkdf(new Uint8Array(32), "x", undefined, length)).toThrow(
        expect.objectContaining({ code: "INVALID_INPUT", message: "hkdf length out of range" }),
      );
    }
  });
});
