import { createHmac, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { forgetOtpKeys, hmacTruncated, keptOtpKeys } from "./otp_hmac";
import type { OtpAlgorithm } from "./otp_item";

/** The dynamic truncation of a MAC computed by node:crypto. */
function reference(hash: OtpAlgorithm, key: Uint8Array, message: Uint8Array): number {
  const mac = createHmac(hash.replace("SHA", "sha"), key).update(message).digest();
  const off = mac[mac.length - 1]! & 15;
  return mac.readUInt32BE(off) & 0x7fffffff;
}

describe("the one-time code HMAC", () => {
  it("truncates the same MAC as node:crypto for random keys and messages of every length", () => {
    // Key lengths around the block sizes (64 and 128 bytes) and the point where a long key's
    // last block no longer has room for its length.
    const keyLengths = [0, 1, 10, 20, 32, 55, 56, 63, 64, 65, 100, 119, 120, 127, 128, 129, 200, 1000];
    for (const hash of ["SHA1", "SHA256", "SHA512"] as const) {
      for (const keyLength of keyLengths) {
        for (let k = 0; k < 6; k++) {
          const key = new Uint8Array(randomBytes(keyLength));
          const message = new Uint8Array(randomBytes(k === 0 ? 8 : Math.floor(Math.random() * 56)));
          expect(hmacTruncated(hash, key, message), `${hash} key ${keyLength} message ${message.length}`).toBe(reference(hash, key, message));
        }
      }
    }
  });

  it("gives each call its own result: nothing of the last key or message carries over", () => {
    const a = new Uint8Array(randomBytes(20));
    const b = new Uint8Array(randomBytes(80));
    const msg = new Uint8Array(8).fill(3);
    const want = [reference("SHA1", a, msg), reference("SHA256", b, msg), reference("SHA1", a, msg.subarray(0, 4))];
    for (let r = 0; r < 3; r++) {
      expect([hmacTruncated("SHA1", a, msg), hmacTruncated("SHA256", b, msg), hmacTruncated("SHA1", a, msg.subarray(0, 4))]).toEqual(want);
    }
  });

  it("answers from a secret's kept states only while the secret is unchanged", () => {
    forgetOtpKeys();
    const keys = [0, 10, 20, 32, 63, 64].map((n) => new Uint8Array(randomBytes(n)));
    const check = (hash: OtpAlgorithm, key: Uint8Array, counter: number, why: string) => {
      const msg = new Uint8Array(8);
      new DataView(msg.buffer).setUint32(4, counter);
      expect(hmacTruncated(hash, key, msg), `${why}: ${hash} key ${key.length} counter ${counter}`).toBe(reference(hash, key, msg));
    };
    for (let counter = 0; counter < 4; counter++) for (const key of keys) check("SHA1", key, counter, "again");
    expect(keptOtpKeys()).toBe(keys.length);
    // The same array with another hash, then changed in place, then wiped as a lock wipes it.
    for (const key of keys) check("SHA256", key, 7, "other hash");
    for (const key of keys) check("SHA1", key, 8, "back to SHA-1");
    for (const key of keys) {
      if (key.length === 0) continue;
      key[key.length - 1]! ^= 1;
      check("SHA1", key, 9, "changed in place");
      key.fill(0);
      check("SHA1", key, 10, "wiped");
    }
    // A key longer than a block keeps nothing, and forgetting leaves the results right.
    check("SHA1", new Uint8Array(randomBytes(65)), 1, "long key");
    expect(keptOtpKeys()).toBe(keys.length);
    forgetOtpKeys();
    expect(keptOtpKeys()).toBe(0);
    for (const key of keys) check("SHA1", key, 11, "after forgetting");
  });

  it("refuses a message that does not fit one block", () => {
    expect(() => hmacTruncated("SHA1", new Uint8Array(20), new Uint8Array(56))).toThrow(RangeError);
  });
});
