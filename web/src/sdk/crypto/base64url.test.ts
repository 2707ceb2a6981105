import { describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode } from "./base64url";
import { utf8Decode, utf8Encode } from "./bytes";

describe("base64url", () => {
  // RFC 4648 section 10, written without "=" fill.
  it.each([
    ["", ""],
    ["f", "Zg"],
    ["fo", "Zm8"],
    ["foo", "Zm9v"],
    ["foob", "Zm9vYg"],
    ["fooba", "Zm9vYmE"],
    ["foobar", "Zm9vYmFy"],
  ])("RFC 4648 vector %j", (plain, encoded) => {
    expect(base64urlEncode(utf8Encode(plain))).toBe(encoded);
    expect(utf8Decode(base64urlDecode(encoded))).toBe(plain);
  });

  it("uses - and _ for the last two symbols", () => {
    expect(base64urlEncode(new Uint8Array([0xfb, 0xff, 0xbf]))).toBe("-_-_");
    expect([...base64urlDecode("-_-_")]).toEqual([0xfb, 0xff, 0xbf]);
  });

  it("agrees with Node's encoder on every length up to 70", () => {
    for (let n = 0; n <= 70; n++) {
      const bytes = new Uint8Array(n).map((_, i) => (i * 89 + n * 13) & 255);
      const text = Buffer.from(bytes).toString("base64url");
      expect(base64urlEncode(bytes)).toBe(text);
      expect(base64urlDecode(text)).toEqual(bytes);
    }
  });

  it("decodes AA to one zero byte", () => {
    expect([...base64urlDecode("AA")]).toEqual([0]);
  });

  // Checked in this order: length, then every character, then leftover bits.
  it.each([
    ["A", "invalid base64url length"],
    ["AAAAA", "invalid base64url length"],
    ["=", "invalid base64url length"],
    ["AA==", "invalid base64url character"],
    ["AA=", "invalid base64url character"],
    ["Zm9v+g", "invalid base64url character"],
    ["Zm9v/g", "invalid base64url character"],
    ["Zm 9", "invalid base64url character"],
    ["Zé", "invalid base64url character"],
    ["Z\u0100", "invalid base64url character"],
    ["AB", "non-canonical base64url"],
    ["Zh", "non-canonical base64url"],
    ["Zm9", "non-canonical base64url"],
    ["AAB", "non-canonical base64url"],
    ["B=", "invalid base64url character"],
  ])("refuses %j: %s", (text, message) => {
    expect(() => base64urlDecode(text)).toThrow(expect.objectContaining({ code: "INVALID_INPUT", message }));
  });
});
