import { describe, expect, it, vi } from "vitest";
import { derivePasswordKey } from "./password_key";
import { sealBlob } from "./envelope";
import { padRecord } from "./padding";
import { cryptoReady, initCrypto, memzero, randomBytes } from "./sodium";

// Each test file gets its own module instance, so this file starts with the library not ready.
describe("readiness", () => {
  it("refuses every libsodium operation before initCrypto", () => {
    expect(cryptoReady()).toBe(false);
    const calls: Array<() => unknown> = [
      () => randomBytes(16),
      () => sealBlob(new Uint8Array(32), new Uint8Array(0), { purpose: 1, keyEpoch: 0, context: [] }),
      () => padRecord(new Uint8Array(3)),
      () => derivePasswordKey("pw", new Uint8Array(16), { kdfVersion: 1 }),
    ];
    for (const call of calls) {
      expect(call).toThrow(expect.objectContaining({ code: "NOT_INITIALIZED", message: "call initCrypto() first" }));
    }
  });

  it("memzero wipes before the library is ready and skips absent buffers", () => {
    const a = new Uint8Array([1, 2, 3]);
    const b = new Uint8Array([4]);
    memzero(a, undefined, null, b);
    expect([...a, ...b]).toEqual([0, 0, 0, 0]);
  });

  it("initCrypto is idempotent and then reports ready", async () => {
    await Promise.all([initCrypto(), initCrypto()]);
    await initCrypto();
    expect(cryptoReady()).toBe(true);
    const r = randomBytes(24);
    expect(r).toHaveLength(24);
    const wiped = new Uint8Array([9, 9]);
    memzero(wiped);
    expect([...wiped]).toEqual([0, 0]);
  });

  it("fills every byte of a draw larger than the generator gives in one call, and refuses a length that is not one", async () => {
    await initCrypto();
    const spy = vi.spyOn(globalThis.crypto, "getRandomValues");
    try {
      const r = randomBytes(65536 * 2 + 5);
      expect(spy.mock.calls.map(([a]) => (a as Uint8Array).length)).toEqual([65536, 65536, 5]);
      // Each stretch holds draws, not the zeros it started with.
      for (const at of [0, 65536, 131072]) expect(r.subarray(at, at + 5).some((b) => b !== 0)).toBe(true);
      expect(randomBytes(0)).toHaveLength(0);
      for (const n of [-1, 1.5, Number.NaN]) expect(() => randomBytes(n)).toThrow(expect.objectContaining({ code: "INVALID_INPUT" }));
    } finally {
      spy.mockRestore();
    }
  });
});
