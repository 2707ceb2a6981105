import { createHmac, randomBytes } from "node:crypto";
import { beforeAll, describe, expect, it } from "vitest";
import { loadOtpCore, type OtpCore } from "../crypto/aead_core/core";
import { forgetOtpKeys, hmacTruncated, keptOtpKeys } from "./otp_hmac";
import { totpCode } from "./otp_codes";

function reference(key: Uint8Array, message: Uint8Array): number {
  const mac = createHmac("sha1", key).update(message).digest();
  return mac.readUInt32BE(mac[19]! & 15) & 0x7fffffff;
}

function counter(n: number): Uint8Array {
  const msg = new Uint8Array(8);
  new DataView(msg.buffer).setUint32(0, Math.floor(n / 2 ** 32));
  new DataView(msg.buffer).setUint32(4, n >>> 0);
  return msg;
}

// With the core loaded, as after initCrypto: SHA-1 codes are made in WebAssembly.
describe("the one-time code HMAC-SHA1 in the WebAssembly core", () => {
  let core: OtpCore;
  beforeAll(async () => {
    core = await loadOtpCore();
    forgetOtpKeys();
  });

  it("gives node:crypto's value for every key length and counter, first and kept", () => {
    const keys = Array.from({ length: 65 }, (_, n) => new Uint8Array(randomBytes(n)));
    for (let round = 0; round < 3; round++) {
      for (const key of keys) {
        const n = Math.floor(Math.random() * 2 ** 53);
        expect(hmacTruncated("SHA1", key, counter(n)), `key ${key.length} counter ${n}`).toBe(reference(key, counter(n)));
      }
    }
    expect(keptOtpKeys()).toBe(keys.length);
    // The key's bytes never stay in the core's memory.
    expect(new Uint8Array(core.memory.buffer).subarray(core.base, core.base + 64).every((b) => b === 0)).toBe(true);
    // Longer keys and other messages take the JavaScript path, with the same results.
    const long = new Uint8Array(randomBytes(100));
    expect(hmacTruncated("SHA1", long, counter(5))).toBe(reference(long, counter(5)));
    const short = new Uint8Array(randomBytes(4));
    expect(hmacTruncated("SHA1", keys[20]!, short)).toBe(reference(keys[20]!, short));
  });

  it("answers a key changed in place or wiped from its new bytes, and forgets every slot, zeroed", () => {
    forgetOtpKeys();
    const keys = [10, 20, 32, 64].map((n) => new Uint8Array(randomBytes(n)));
    for (const key of keys) expect(hmacTruncated("SHA1", key, counter(1))).toBe(reference(key, counter(1)));
    for (const key of keys) {
      key[0]! ^= 0x80;
      expect(hmacTruncated("SHA1", key, counter(2)), "changed").toBe(reference(key, counter(2)));
      key.fill(0);
      expect(hmacTruncated("SHA1", key, counter(3)), "wiped").toBe(reference(key, counter(3)));
    }
    const region = core.base + 64 + 112 * keptOtpKeys();
    // The states are the core's, in its memory.
    expect(new Uint8Array(core.memory.buffer).subarray(core.base + 64, region).some((b) => b !== 0)).toBe(true);
    forgetOtpKeys();
    expect(keptOtpKeys()).toBe(0);
    expect(new Uint8Array(core.memory.buffer).subarray(core.base, region).every((b) => b === 0)).toBe(true);
  });

  it("grows its memory for thousands of secrets and keeps each one's codes right", () => {
    forgetOtpKeys();
    const secrets = Array.from({ length: 3000 }, () => new Uint8Array(randomBytes(20)));
    const t = 1_700_000_000;
    for (const pass of [0, 1]) {
      for (const [i, s] of secrets.entries()) {
        if (i % 97 !== pass) continue;
        const want = String(reference(s, counter(Math.floor(t / 30))) % 1_000_000).padStart(6, "0");
        expect(totpCode(s, t, { algorithm: "SHA1" })).toBe(want);
      }
      for (const s of secrets) totpCode(s, t);
    }
    expect(keptOtpKeys()).toBe(secrets.length);
    expect(core.memory.buffer.byteLength).toBeGreaterThanOrEqual(core.base + 64 + 112 * secrets.length);
    forgetOtpKeys();
  });
});
