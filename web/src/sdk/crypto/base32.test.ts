import { describe, expect, it } from "vitest";
import { base32Decode128, base32Encode128, tryBase32Decode128 } from "./base32";

function fromBigint(v: bigint): Uint8Array {
  const out = new Uint8Array(16);
  for (let i = 15; i >= 0; i--) {
    out[i] = Number(v & 255n);
    v >>= 8n;
  }
  return out;
}

describe("base32 with a check symbol", () => {
  it.each([
    ["zero", 0n, "0".repeat(26) + "0"],
    ["all ones", (1n << 128n) - 1n, "7" + "Z".repeat(25) + "*"],
    ["1", 1n, "0".repeat(25) + "1" + "1"],
    ["36: the last check symbol", 36n, "0".repeat(24) + "14" + "U"],
    ["37: check wraps to 0", 37n, "0".repeat(24) + "15" + "0"],
    ["32..35: check symbols * ~ $ =", 33n, "0".repeat(24) + "11" + "~"],
  ])("encodes %s", (_name, value, text) => {
    expect(base32Encode128(fromBigint(value))).toBe(text);
    expect(base32Decode128(text)).toEqual(fromBigint(value));
  });

  it("round-trips assorted values", () => {
    for (let i = 0; i < 50; i++) {
      const bytes = new Uint8Array(16).map((_, j) => (i * 131 + j * 71 + (i ^ j)) & 255);
      expect(base32Decode128(base32Encode128(bytes))).toEqual(bytes);
    }
  });

  it("reads O as zero and I, L as one", () => {
    const one = "0".repeat(25) + "11";
    expect(base32Decode128("O".repeat(25) + "I" + "L")).toEqual(base32Decode128(one));
  });

  it.each([
    ["26 characters", "0".repeat(26), "format"],
    ["28 characters", "0".repeat(28), "format"],
    ["U among the digits", "U" + "0".repeat(25) + "0", "format"],
    ["a lower-case digit", "a" + "0".repeat(25) + "0", "format"],
    ["a check symbol among the digits", "*" + "0".repeat(25) + "0", "format"],
    ["a value of 2^128", "8" + "0".repeat(25) + "0", "format"],
    ["a wrong check symbol", "0".repeat(26) + "1", "checksum"],
    ["a check symbol outside the alphabet", "0".repeat(26) + "#", "checksum"],
  ])("refuses %s as %s", (_name, text, reason) => {
    expect(tryBase32Decode128(text)).toEqual({ ok: false, reason });
    expect(() => base32Decode128(text)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
  });

  it("takes exactly 16 bytes", () => {
    expect(() => base32Encode128(new Uint8Array(15))).toThrow(
      expect.objectContaining({ code: "INVALID_INPUT", message: "bytes must be 16 bytes" }),
    );
  });
});
