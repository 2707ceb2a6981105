import { describe, expect, it } from "vitest";
import { assertBytes, concatBytes, constantTimeEqual, toHex, u16be, u32be, utf8Decode, utf8Encode, utf8EncodeInto, utf8Length } from "./bytes";

const err = (code: string, message: string) => expect.objectContaining({ code, message });

describe("UTF-8", () => {
  it("round-trips text outside the BMP", () => {
    const text = "añ€😀";
    expect(toHex(utf8Encode(text))).toBe("61c3b1e282acf09f9880");
    expect(utf8Decode(utf8Encode(text))).toBe(text);
  });

  it.each([
    ["invalid lead byte", [0xff]],
    ["overlong encoding of NUL", [0xc0, 0x80]],
    ["encoded surrogate", [0xed, 0xa0, 0x80]],
    ["truncated sequence", [0xe2, 0x82]],
    ["stray continuation", [0x61, 0x80]],
    ["above U+10FFFF", [0xf4, 0x90, 0x80, 0x80]],
  ])("refuses %s instead of substituting U+FFFD", (_name, bytes) => {
    expect(() => utf8Decode(new Uint8Array(bytes))).toThrow(err("INVALID_INPUT", "invalid UTF-8"));
  });

  it.each([
    ["ASCII", "tavimoro/item"],
    ["two-byte", "ñé\u07ff"],
    ["three-byte", "\u0800€\uffff\ufeff"],
    ["a surrogate pair", "a😀b"],
    ["a lone high surrogate", "a\ud800b"],
    ["a lone high surrogate at the end", "a\udbff"],
    ["a lone low surrogate", "\udc00x"],
    ["two high surrogates then a low one", "\ud800\ud83d\ude00"],
    ["the empty text", ""],
  ])("the fast encoder writes the same bytes as TextEncoder for %s", (_name, text) => {
    const out = new Uint8Array(3 + text.length * 3).fill(0xee);
    const end = utf8EncodeInto(text, out, 3);
    expect(toHex(out.subarray(3, end))).toBe(toHex(new TextEncoder().encode(text)));
    expect(toHex(out.subarray(0, 3))).toBe("eeeeee");
    expect(utf8Length(text)).toBe(end - 3);
  });

  it("keeps a leading byte-order mark as data", () => {
    expect(utf8Decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61]))).toBe("\ufeffa");
  });
});

describe("assertBytes", () => {
  it.each([
    ["a string", "abc", undefined, "key must be a Uint8Array"],
    ["a plain array", [1, 2], undefined, "key must be a Uint8Array"],
    ["another typed array", new Uint16Array(16), 16, "key must be a Uint8Array"],
    ["a short key", new Uint8Array(31), 32, "key must be 32 bytes"],
    ["a long key", new Uint8Array(33), 32, "key must be 32 bytes"],
  ])("refuses %s", (_name, value, length, message) => {
    expect(() => assertBytes(value, length, "key")).toThrow(err("INVALID_INPUT", message));
  });

  it("accepts byte arrays, Buffer included", () => {
    expect(() => assertBytes(new Uint8Array(32), 32, "key")).not.toThrow();
    expect(() => assertBytes(Buffer.alloc(4), undefined, "key")).not.toThrow();
  });
});

describe("integers", () => {
  it("u32be writes big-endian and checks the range with the caller's name", () => {
    expect(toHex(u32be(0))).toBe("00000000");
    expect(toHex(u32be(0x01020304))).toBe("01020304");
    expect(toHex(u32be(4294967295))).toBe("ffffffff");
    for (const bad of [-1, 4294967296, 1.5, Number.NaN]) {
      expect(() => u32be(bad)).toThrow(err("INVALID_INPUT", "value must be a uint32"));
    }
    expect(() => u32be(-1, "keyEpoch")).toThrow(err("INVALID_INPUT", "keyEpoch must be a uint32"));
  });

  it("u16be writes big-endian within 0..65535", () => {
    expect(toHex(u16be(0))).toBe("0000");
    expect(toHex(u16be(0x1234))).toBe("1234");
    expect(toHex(u16be(65535))).toBe("ffff");
    for (const bad of [-1, 65536, 0.5]) {
      expect(() => u16be(bad)).toThrow(err("INVALID_INPUT", "uint16 out of range"));
    }
  });
});

describe("helpers", () => {
  it("concatBytes joins in order and toHex is lowercase", () => {
    const joined = concatBytes(new Uint8Array([0xab]), new Uint8Array(0), new Uint8Array([0x0c, 0xde]));
    expect(toHex(joined)).toBe("ab0cde");
  });

  it("constantTimeEqual compares length and every byte", () => {
    const a = new Uint8Array([1, 2, 3]);
    expect(constantTimeEqual(a, new Uint8Array([1, 2, 3]))).toBe(true);
    expect(constantTimeEqual(a, new Uint8Array([1, 2, 4]))).toBe(false);
    expect(constantTimeEqual(a, new Uint8Array([0, 2, 3]))).toBe(false);
    expect(constantTimeEqual(a, new Uint8Array([1, 2]))).toBe(false);
    expect(constantTimeEqual(new Uint8Array(0), new Uint8Array(0))).toBe(true);
  });
});
