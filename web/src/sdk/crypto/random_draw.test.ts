import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { randomBelow, shuffleInPlace } from "./random_draw";
import { initCrypto } from "./sodium";

const u32 = (v: number) => new Uint8Array([v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255]);

describe("unbiased draws", () => {
  beforeAll(initCrypto);
  afterEach(() => vi.restoreAllMocks());

  it("throws away draws above the last whole multiple of the bound", () => {
    // For n = 3 the last accepted value is 4294967294; 4294967295 would favour 0.
    const draws = [u32(0xffffffff), u32(0xfffffffe)];
    const spy = vi.spyOn(globalThis.crypto, "getRandomValues").mockImplementation(<T extends ArrayBufferView | null>(a: T): T => {
      (a as unknown as Uint8Array).set(draws.shift()!);
      return a;
    });
    expect(randomBelow(3)).toBe(0xfffffffe % 3);
    expect(spy).toHaveBeenCalledTimes(2);
  });

  it("gives every position of a three-item shuffle", () => {
    const seen = new Set<string>();
    for (let i = 0; i < 200 && seen.size < 6; i++) seen.add(shuffleInPlace([0, 1, 2]).join(""));
    expect(seen.size).toBe(6);
    expect(() => randomBelow(0)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
  });
});
