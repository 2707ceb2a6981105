import { describe, expect, it } from "vitest";
import { decodeBase32, encodeBase32 } from "./base32";

const ascii = (s: string) => new TextEncoder().encode(s);

describe("base32", () => {
  it.each([
    ["", ""], ["f", "MY"], ["fo", "MZXQ"], ["foo", "MZXW6"], ["foob", "MZXW6YQ"],
    ["fooba", "MZXW6YTB"], ["foobar", "MZXW6YTBOI"],
  ])("RFC 4648 vector %j <-> %s", (plain, coded) => {
    expect(encodeBase32(ascii(plain))).toBe(coded);
    expect(decodeBase32(coded)).toEqual(ascii(plain));
  });

  it("reads fill, grouping, hyphens and lower case as the plain text", () => {
    const plain = decodeBase32("JBSWY3DPEHPK3PXP");
    expect(decodeBase32("jbsw y3dp-ehpk\t3pxp")).toEqual(plain);
    expect(decodeBase32("MZXW6YQ=")).toEqual(ascii("foob"));
    expect(decodeBase32("my======")).toEqual(ascii("f"));
  });

  it("round-trips every length", () => {
    for (let n = 0; n < 40; n++) {
      const b = Uint8Array.from({ length: n }, (_, i) => (i * 97 + n) & 255);
      expect(decodeBase32(encodeBase32(b))).toEqual(b);
    }
  });

  it.each([
    ["MZ=XW6", "Misplaced base32 padding"],
    ["MZXW6YTBO", "Invalid base32 length"],
    ["M", "Invalid base32 length"],
    ["MZX", "Invalid base32 length"],
    ["MZXW6Y", "Invalid base32 length"],
    ["MZXW1", "Invalid base32 character"],
    ["MZXW6YTÉ", "Invalid base32 character"],
  ])("refuses %j: %s", (text, message) => {
    expect(() => decodeBase32(text)).toThrow(expect.objectContaining({ code: "INVALID_BASE32", message }));
  });
});
