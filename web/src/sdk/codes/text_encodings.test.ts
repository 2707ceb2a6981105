import { describe, expect, it } from "vitest";
import { decodeBase64, decodeHex, decodeUtf8, encodeBase64 } from "./text_encodings";

describe("base64", () => {
  it("matches Node's encoder in both alphabets and reads both back", () => {
    for (let n = 0; n < 20; n++) {
      const b = Uint8Array.from({ length: n }, (_, i) => (i * 61 + 250) & 255);
      const std = Buffer.from(b).toString("base64");
      const url = Buffer.from(b).toString("base64url");
      expect(encodeBase64(b)).toBe(std);
      expect(encodeBase64(b, true)).toBe(url);
      expect(decodeBase64(std)).toEqual(b);
      expect(decodeBase64(url)).toEqual(b);
    }
    expect(decodeBase64(" +/+/\n")).toEqual(decodeBase64("-_-_"));
  });

  it.each([
    ["QUJDR", "Invalid base64 length"],
    ["QU=J", "Invalid base64 character"],
    ["QU*J", "Invalid base64 character"],
  ])("refuses %j: %s", (text, message) => {
    expect(() => decodeBase64(text)).toThrow(expect.objectContaining({ code: "CORRUPT_PAYLOAD", message }));
  });
});

describe("hex and UTF-8", () => {
  it("decodes hex in either case and refuses odd or foreign text", () => {
    expect(decodeHex("00fFa0")).toEqual(Uint8Array.of(0, 255, 160));
    for (const bad of ["abc", "0g", "+1"]) {
      expect(() => decodeHex(bad)).toThrow(expect.objectContaining({ code: "CORRUPT_PAYLOAD", message: "Invalid hex string" }));
    }
  });

  it("is strict and keeps a byte-order mark", () => {
    expect(decodeUtf8(Uint8Array.of(0xef, 0xbb, 0xbf, 0x61))).toBe("\ufeffa");
    for (const bad of [[0xc3], [0xed, 0xa0, 0x80], [0xff]]) {
      expect(() => decodeUtf8(Uint8Array.from(bad))).toThrow(expect.objectContaining({ message: "Invalid UTF-8" }));
    }
  });
});
