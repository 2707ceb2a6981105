import { beforeAll, describe, expect, it } from "vitest";
import { base64urlDecode, base64urlEncode, initCrypto, type PublicIdentity } from "../crypto/index";
import {
  fingerprintCacheKey,
  fingerprintDigits,
  identityFingerprint,
  safetyNumber,
  safetyNumberBlocks,
  safetyQrPayload,
  verifySafetyQr,
  type FingerprintCache,
} from "./safety_number";

beforeAll(async () => {
  await initCrypto();
});

const bytes = (f: (i: number) => number) => Uint8Array.from({ length: 32 }, (_, i) => f(i));
const ana: PublicIdentity = { userId: "ana-1", identityVersion: 1, x25519PublicKey: bytes((i) => i), ed25519PublicKey: bytes((i) => 32 + i) };
const bruno: PublicIdentity = { userId: "bruno-ñ", identityVersion: 3, x25519PublicKey: bytes(() => 0xff), ed25519PublicKey: bytes(() => 0xee) };

// Computed apart with Python's hashlib from the rule (5,200 rounds of SHA-512 over h and the keys).
const ANA_FP = "6725f7efb7dffd75e8948caccc5fceabeacd179d85f59e9c1196a70dfa2e";
const ANA_DIGITS = "372396990896462170856292905486";
const BRUNO_DIGITS = "648593587408215050701947941722";
const QR = "AWcl9--33_116JSMrMxfzqvqzRedhfWenBGWpw36Ll8AjXm7I87Ki6IjDo16F10nrnxu5d3wO9cLtLirug";

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");

describe("safety numbers", () => {
  it("match the fingerprints and digits computed apart", () => {
    expect(hex(identityFingerprint(ana))).toBe(ANA_FP);
    expect(fingerprintDigits(identityFingerprint(ana))).toBe(ANA_DIGITS);
    expect(fingerprintDigits(identityFingerprint(bruno))).toBe(BRUNO_DIGITS);
    expect(safetyNumber(ana, bruno)).toBe(ANA_DIGITS + BRUNO_DIGITS);
    expect(safetyQrPayload(ana, bruno)).toBe(QR);
  });

  it("are the same from either side, and the version is not part of them", () => {
    expect(safetyNumber(bruno, ana)).toBe(safetyNumber(ana, bruno));
    expect(safetyQrPayload(bruno, ana)).toBe(QR);
    expect(safetyNumber({ ...ana, identityVersion: 9 }, bruno)).toBe(safetyNumber(ana, bruno));
    expect(safetyNumber({ ...ana, userId: "ana-2" }, bruno)).not.toBe(safetyNumber(ana, bruno));
    expect(safetyNumberBlocks(safetyNumber(ana, bruno))).toEqual(
      (ANA_DIGITS + BRUNO_DIGITS).match(/.{5}/g),
    );
  });

  it("reads each five-byte group as a big-endian number modulo 100,000", () => {
    const fp = new Uint8Array(30);
    fp.set([0xff, 0xff, 0xff, 0xff, 0xff], 0); // 2^40 - 1 = 1099511627775
    fp.set([0, 0, 0, 0, 7], 5);
    expect(fingerprintDigits(fp)).toBe("27775" + "00007" + "00000".repeat(4));
    expect(() => fingerprintDigits(new Uint8Array(29))).toThrow();
  });

  it("accept only the exact QR payload of the pair", () => {
    expect(verifySafetyQr(QR, ana, bruno)).toBe(true);
    expect(verifySafetyQr(`  ${QR}\n`, bruno, ana)).toBe(true);
    const other = { ...bruno, ed25519PublicKey: bytes(() => 0xed) };
    const cases = [
      QR.slice(0, -2), // cut short
      QR + "AA", // longer
      "not base64url!",
      "",
      safetyQrPayload(ana, other),
      base64urlEncode(Uint8Array.from([2, ...base64urlDecode(QR).slice(1)])), // other version byte
    ];
    for (const scanned of cases) expect(verifySafetyQr(scanned, ana, bruno)).toBe(false);
  });

  it("keep computed fingerprints in the cache and recompute a damaged entry", () => {
    const entries = new Map<string, string>();
    let added = 0;
    const cache: FingerprintCache = { get: (k) => entries.get(k), add: (k, v) => (added++, entries.set(k, v)) };
    identityFingerprint(ana, cache);
    expect(entries.get(fingerprintCacheKey(ana))).toBe(base64urlEncode(Uint8Array.from(ANA_FP.match(/../g)!, (h) => parseInt(h, 16))));
    expect(fingerprintCacheKey(ana).startsWith("ana-1\u0000")).toBe(true);
    identityFingerprint(ana, cache);
    expect(added).toBe(1);
    // A cached value is what the caller gets: a planted one shows that it was used.
    entries.set(fingerprintCacheKey(ana), base64urlEncode(new Uint8Array(30).fill(1)));
    expect(identityFingerprint(ana, cache)).toEqual(new Uint8Array(30).fill(1));
    entries.set(fingerprintCacheKey(ana), "short");
    expect(hex(identityFingerprint(ana, cache))).toBe(ANA_FP);
  });
});
