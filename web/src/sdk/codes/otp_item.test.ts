import { describe, expect, it } from "vitest";
import { newOtpItem, validateOtpItem, type OtpItem } from "./otp_item";

const NOW = Date.UTC(2026, 0, 2, 3, 4, 5, 6);
const bytes = (n: number) => Uint8Array.from({ length: n }, (_, i) => i + 1);
const item = (over: Partial<OtpItem>): OtpItem => ({ ...newOtpItem({ secret: bytes(20) }, NOW), ...over });

describe("newOtpItem", () => {
  it("fills the defaults", () => {
    const it0 = newOtpItem({ secret: bytes(20), folderId: "" }, NOW);
    expect(it0).toEqual({
      schema: 1, type: "totp", issuer: "", account: "", secret: bytes(20), algorithm: "SHA1", digits: 6,
      period: 30, counter: 0, iconId: null, tags: [], notes: "", domains: [], mobileOnly: false,
      createdAt: "2026-01-02T03:04:05.006Z", updatedAt: "2026-01-02T03:04:05.006Z",
    });
    expect(newOtpItem({ folderId: "f1" }, NOW).folderId).toBe("f1");
  });

  it("forces Steam parameters and names the issuer", () => {
    const s = newOtpItem({ type: "steam", digits: 8, period: 60, algorithm: "SHA512", counter: 9 }, NOW);
    expect(s).toMatchObject({ issuer: "Steam", digits: 5, period: 30, algorithm: "SHA1", counter: 0 });
    expect(newOtpItem({ type: "steam", issuer: "Mine" }, NOW).issuer).toBe("Mine");
  });

  it("copies tag and domain lists", () => {
    const tags = ["a"];
    const it0 = newOtpItem({ tags }, NOW);
    tags.push("b");
    expect(it0.tags).toEqual(["a"]);
  });
});

describe("validateOtpItem", () => {
  it.each([
    [{ type: "yubi" as OtpItem["type"] }, "UNSUPPORTED_TYPE", "Unsupported OTP type"],
    [{ secret: new Uint8Array(0) }, "MISSING_SECRET", "Missing secret"],
    [{ secret: "JBSWY3DP" as unknown as Uint8Array }, "MISSING_SECRET", "Missing secret"],
    [{ secret: bytes(9) }, "SECRET_TOO_SHORT", "Secret must be at least 10 bytes"],
    [{ algorithm: "MD5" as OtpItem["algorithm"] }, "UNSUPPORTED_ALGORITHM", "Unsupported algorithm"],
    [{ digits: 5 }, "INVALID_DIGITS", "Digits must be between 6 and 8"],
    [{ digits: 9 }, "INVALID_DIGITS", "Digits must be between 6 and 8"],
    [{ period: 14 }, "INVALID_PERIOD", "Period must be between 15 and 300 s"],
    [{ period: 301 }, "INVALID_PERIOD", "Period must be between 15 and 300 s"],
    [{ type: "hotp" as const, counter: -1 }, "MISSING_COUNTER", "HOTP counter must be a non-negative integer"],
    [{ type: "hotp" as const, counter: 2 ** 53 }, "MISSING_COUNTER", "HOTP counter must be a non-negative integer"],
    // The first failing check wins.
    [{ type: "x" as OtpItem["type"], secret: bytes(0) }, "UNSUPPORTED_TYPE", "Unsupported OTP type"],
    [{ secret: bytes(3), digits: 2 }, "SECRET_TOO_SHORT", "Secret must be at least 10 bytes"],
  ])("refuses %j with %s", (over, code, message) => {
    expect(() => validateOtpItem(item(over))).toThrow(expect.objectContaining({ name: "OtpError", code, message }));
  });

  it("does not check the period of HOTP or the counter of TOTP", () => {
    expect(() => validateOtpItem(item({ type: "hotp", period: 0 }))).not.toThrow();
    expect(() => validateOtpItem(item({ type: "totp", counter: -5 }))).not.toThrow();
  });

  it.each([
    [10, ["WEAK_SECRET"]],
    [15, ["WEAK_SECRET"]],
    [16, []],
  ])("a %i-byte secret warns %j", (n, codes) => {
    expect(validateOtpItem(item({ secret: bytes(n) })).warnings.map((w) => w.code)).toEqual(codes);
  });

  it("resets Steam parameters with a warning and validates Steam no further", () => {
    const raw = item({ type: "steam", digits: 8, period: 60, algorithm: "SHA256" });
    const { item: s, warnings } = validateOtpItem(raw);
    expect(s).toMatchObject({ digits: 5, period: 30, algorithm: "SHA1" });
    expect(raw.digits).toBe(8);
    expect(warnings).toEqual([
      { code: "STEAM_PARAMS_IGNORED", message: "Steam items always use SHA1, 5 characters and 30 s" },
    ]);
    expect(validateOtpItem(item({ type: "steam", digits: 5 })).warnings).toEqual([]);
  });
});
