import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { afterEach, describe, expect, it, vi } from "vitest";
import { encodeBase32 } from "./base32";
import { hotpCode, steamCode, totpCode } from "./otp_codes";
import type { OtpAlgorithm } from "./otp_item";

const ascii = (s: string) => new TextEncoder().encode(s);
const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");

// The seeds of the RFC 6238 reference implementation, one per hash.
const SEED20 = ascii("12345678901234567890");
const SEED32 = ascii("12345678901234567890123456789012");
const SEED64 = ascii("1234567890123456789012345678901234567890123456789012345678901234");
const SEEDS: Record<OtpAlgorithm, Uint8Array> = { SHA1: SEED20, SHA256: SEED32, SHA512: SEED64 };

describe("hotpCode", () => {
  it.each([
    [0, "755224"], [1, "287082"], [2, "359152"], [3, "969429"], [4, "338314"],
    [5, "254676"], [6, "287922"], [7, "162583"], [8, "399871"], [9, "520489"],
  ])("RFC 4226 counter %i gives %s", (counter, code) => {
    expect(hotpCode(SEED20, counter)).toBe(code);
  });

  it("writes counters above 32 bits in both halves", () => {
    // Agrees with oathtool on a counter whose high word is non-zero.
    const counter = 2 ** 40 + 12345;
    const want = execFileSync("oathtool", ["--hotp", "-c", String(counter), hex(SEED20)]).toString().trim();
    expect(hotpCode(SEED20, counter)).toBe(want);
  });

  it.each([
    [{ digits: 5 }, 0, "INVALID_DIGITS"],
    [{ digits: 9 }, 0, "INVALID_DIGITS"],
    [{ digits: 6.5 }, 0, "INVALID_DIGITS"],
    [{ algorithm: "MD5" as OtpAlgorithm }, 0, "UNSUPPORTED_ALGORITHM"],
    [{ algorithm: "toString" as OtpAlgorithm }, 0, "UNSUPPORTED_ALGORITHM"],
    [{}, -1, "MISSING_COUNTER"],
    [{}, 1.5, "MISSING_COUNTER"],
    [{}, 2 ** 53, "MISSING_COUNTER"],
    // Digits are checked before the counter.
    [{ digits: 9 }, -1, "INVALID_DIGITS"],
  ])("refuses %j with counter %d: %s", (opts, counter, code) => {
    expect(() => hotpCode(SEED20, counter, opts)).toThrow(expect.objectContaining({ name: "OtpError", code }));
  });
});

describe("totpCode", () => {
  it.each([
    [59, "SHA1", "94287082"], [59, "SHA256", "46119246"], [59, "SHA512", "90693936"],
    [1111111109, "SHA1", "07081804"], [1111111109, "SHA256", "68084774"], [1111111109, "SHA512", "25091201"],
    [1111111111, "SHA1", "14050471"], [1111111111, "SHA256", "67062674"], [1111111111, "SHA512", "99943326"],
    [1234567890, "SHA1", "89005924"], [1234567890, "SHA256", "91819424"], [1234567890, "SHA512", "93441116"],
    [2000000000, "SHA1", "69279037"], [2000000000, "SHA256", "90698825"], [2000000000, "SHA512", "38618901"],
    [20000000000, "SHA1", "65353130"], [20000000000, "SHA256", "77737706"], [20000000000, "SHA512", "47863826"],
  ] as const)("RFC 6238 at %i with %s gives %s", (t, algorithm, code) => {
    expect(totpCode(SEEDS[algorithm], t, { algorithm, digits: 8 })).toBe(code);
  });

  it.each([14, 301, 29.5])("refuses period %d", (period) => {
    expect(() => totpCode(SEED20, 59, { period })).toThrow(expect.objectContaining({ code: "INVALID_PERIOD" }));
  });

  it("agrees with oathtool across hashes, digits, periods and secret lengths", () => {
    const secrets = [
      Uint8Array.from({ length: 10 }, (_, i) => i * 7 + 1),
      Uint8Array.from({ length: 20 }, (_, i) => 255 - i),
      Uint8Array.from({ length: 37 }, (_, i) => (i * 31) & 255),
      // Longer than the hash block: the key is hashed first.
      Uint8Array.from({ length: 130 }, (_, i) => (i * 13 + 5) & 255),
    ];
    const cases: [Uint8Array, OtpAlgorithm, number, number, number][] = [];
    const times = [0, 1_700_000_000, 4_102_444_799];
    const algs: OtpAlgorithm[] = ["SHA1", "SHA256", "SHA512"];
    secrets.forEach((s, si) =>
      times.forEach((t, ti) => {
        const algorithm = algs[(si + ti) % 3] as OtpAlgorithm;
        const digits = 6 + ((si + 2 * ti) % 3);
        const period = [30, 15, 60, 300][(si + ti) % 4] as number;
        cases.push([s, algorithm, digits, period, t]);
      }),
    );
    for (const [secret, algorithm, digits, period, t] of cases) {
      const want = execFileSync("oathtool", [
        "-b", `--totp=${algorithm.toLowerCase()}`, "-d", String(digits), "-s", `${period}s`,
        "-N", `@${t}`, encodeBase32(secret),
      ]).toString().trim();
      expect(totpCode(secret, t, { algorithm, digits, period }), `${algorithm}/${digits}/${period}@${t}`).toBe(want);
    }
  });
});

describe("steamCode", () => {
  const require = createRequire(import.meta.url);
  const SteamTotp = require("steam-totp") as { generateAuthCode(secret: Buffer, offset?: number): string };

  afterEach(() => {
    vi.useRealTimers();
  });

  it("agrees with steam-totp", () => {
    const secrets = [
      Buffer.from("cnOgv/KdpLoP6Nbh0GMkXkPXALQ=", "base64"),
      Buffer.alloc(20, 0),
      Buffer.from(Array.from({ length: 20 }, (_, i) => (i * 37 + 11) & 255)),
      Buffer.from(Array.from({ length: 10 }, (_, i) => 200 + i)),
    ];
    const times = [0, 29, 30, 1_500_000_000, 1_700_000_015, 2_000_000_000];
    vi.useFakeTimers();
    for (const s of secrets) {
      for (const t of times) {
        vi.setSystemTime(t * 1000);
        expect(steamCode(new Uint8Array(s), t), `${s.toString("hex")}@${t}`).toBe(SteamTotp.generateAuthCode(s));
      }
    }
  });

  it("uses only the Steam alphabet", () => {
    for (let t = 0; t < 3000; t += 30) expect(steamCode(SEED20, t)).toMatch(/^[23456789BCDFGHJKMNPQRTVWXY]{5}$/);
  });
});
