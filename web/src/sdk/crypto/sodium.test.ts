import sodium from "libsodium-wrappers-sumo";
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

  it("refuses a random source that returns the wrong length", async () => {
    await initCrypto();
    const spy = vi.spyOn(sodium, "randombytes_buf").mockReturnValue(new Uint8Array(3) as never);
    try {
      expect(() => randomBytes(4)).toThrow(
        expect.objectContaining({ code: "INVALID_INPUT", message: "random source returned wrong length" }),
      );
    } finally {
      spy.mockRestore();
    }
  });
});
