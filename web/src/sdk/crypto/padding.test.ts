import sodium from "libsodium-wrappers-sumo";
import { beforeAll, describe, expect, it } from "vitest";
import { padRecord, unpaddedLength, unpadRecord } from "./padding";
import { initCrypto } from "./sodium";

describe("record padding", () => {
  beforeAll(initCrypto);

  it.each([
    [0, 256],
    [1, 256],
    [255, 256],
    [256, 512],
    [257, 512],
    [511, 512],
    [512, 768],
  ])("%i bytes pad to %i", (n, padded) => {
    const data = new Uint8Array(n).fill(0x80);
    const out = padRecord(data);
    expect(out).toHaveLength(padded);
    // ISO/IEC 7816-4: the data, one 0x80, then zeros.
    expect(out.subarray(0, n)).toEqual(data);
    expect(out[n]).toBe(0x80);
    expect(out.subarray(n + 1).every((b) => b === 0)).toBe(true);
    expect(unpadRecord(out)).toEqual(data);
  });

  it("honours another block size", () => {
    expect(padRecord(new Uint8Array(15), 16)).toHaveLength(16);
    expect(padRecord(new Uint8Array(16), 16)).toHaveLength(32);
    expect(unpadRecord(padRecord(new Uint8Array([7, 8]), 16), 16)).toEqual(new Uint8Array([7, 8]));
  });

  const mismatch = expect.objectContaining({ code: "PAYLOAD_MISMATCH", message: "invalid padding" });
  it.each([
    ["no marker", new Uint8Array(256)],
    ["a non-zero byte after the marker", Uint8Array.from({ length: 256 }, (_, i) => (i === 100 ? 0x80 : i === 200 ? 1 : 0))],
    ["empty input", new Uint8Array(0)],
  ])("unpad refuses %s", (_name, bytes) => {
    expect(() => unpadRecord(bytes)).toThrow(mismatch);
  });

  it("gives the same bytes through the library's wrappers, for builds that hide the raw module", () => {
    const inputs = [0, 1, 255, 256, 300].map((n) => new Uint8Array(n).fill(7));
    const direct = inputs.map((b) => padRecord(b));
    const holder = sodium as unknown as { libsodium: unknown };
    const saved = holder.libsodium;
    holder.libsodium = undefined;
    try {
      inputs.forEach((b, i) => {
        expect(padRecord(b)).toEqual(direct[i]);
        expect(unpadRecord(direct[i]!)).toEqual(b);
      });
      expect(() => unpadRecord(new Uint8Array(256))).toThrow(mismatch);
    } finally {
      holder.libsodium = saved;
    }
  });

  it("finds the same end of data as libsodium's own unpad, valid padding or not", () => {
    const rand = (n: number) => Math.floor(Math.random() * n);
    const inputs: Array<[Uint8Array, number]> = [];
    for (const blockSize of [1, 2, 16, 255, 256, 300, 1000]) {
      for (let k = 0; k < 40; k++) {
        const bytes = Uint8Array.from({ length: blockSize + rand(2 * blockSize) }, () => rand(256));
        // A marker somewhere near the end, zeros after it, and sometimes a stray byte.
        const at = bytes.length - 1 - rand(Math.min(bytes.length, blockSize + 2));
        bytes[at] = 0x80;
        bytes.fill(0, at + 1);
        if (k % 4 === 1) bytes[bytes.length - 1 - rand(bytes.length - at)] = 1 + rand(255);
        if (k % 4 === 2) bytes.fill(0, bytes.length - blockSize);
        inputs.push([bytes, blockSize]);
      }
      inputs.push([new Uint8Array(blockSize - 1), blockSize], [new Uint8Array(blockSize).fill(0x80), blockSize]);
    }
    let valid = 0;
    for (const [bytes, blockSize] of inputs) {
      let expected: Uint8Array | undefined;
      try {
        expected = sodium.unpad(bytes, blockSize);
      } catch {
        expected = undefined;
      }
      if (expected) {
        valid++;
        expect(unpaddedLength(bytes, blockSize)).toBe(expected.length);
        expect(unpadRecord(bytes, blockSize)).toEqual(expected);
      } else {
        expect(unpaddedLength(bytes, blockSize)).toBeUndefined();
        expect(() => unpadRecord(bytes, blockSize)).toThrow(mismatch);
      }
    }
    // Both kinds were tried.
    expect(valid).toBeGreaterThan(inputs.length / 4);
    expect(valid).toBeLessThan(inputs.length);
  });

  it("refuses a block size that is not a positive integer", () => {
    for (const size of [0, -256, 1.5]) {
      expect(() => padRecord(new Uint8Array(1), size)).toThrow(
        expect.objectContaining({ code: "INVALID_INPUT", message: "blockSize must be a positive integer" }),
      );
    }
  });
});
