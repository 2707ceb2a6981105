import { createHmac, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { hmacTruncated } from "./otp_hmac";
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

  it("refuses a message that does not fit one block", () => {
    expect(() => hmacTruncated("SHA1", new Uint8Array(20), new Uint8Array(56))).toThrow(RangeError);
  });
});
