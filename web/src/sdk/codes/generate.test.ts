import { describe, expect, it } from "vitest";
import { generateCode, mergeHotpCounters, nextHotpCode } from "./generate";
import { hotpCode, steamCode, totpCode } from "./otp_codes";
import { newOtpItem, type OtpItem } from "./otp_item";

const seed = new TextEncoder().encode("12345678901234567890");
const totp = newOtpItem({ secret: seed, digits: 8 }, 0);
const hotp = (counter: number): OtpItem => newOtpItem({ type: "hotp", secret: seed, counter }, 0);

describe("generateCode", () => {
  it.each([
    [59_000, 1, true, "94287082"],
    [59_999, 1, true, "94287082"],
    [60_000, 30, false, totpCode(seed, 60, { digits: 8 })],
    [55_000, 5, true, totpCode(seed, 30, { digits: 8 })],
    [54_999, 6, false, totpCode(seed, 30, { digits: 8 })],
  ])("at %i ms: %i s left, showNext %s", (ms, remaining, showNext, current) => {
    const g = generateCode(totp, ms);
    expect(g).toMatchObject({ remainingSeconds: remaining, showNext, period: 30, current });
    expect(g.next).toBe(totpCode(seed, Math.floor(ms / 30000) * 30 + 30, { digits: 8 }));
  });

  it("uses the item's own period", () => {
    const g = generateCode({ ...totp, period: 60 }, 61_000);
    expect(g).toMatchObject({ remainingSeconds: 59, period: 60, current: totpCode(seed, 60, { digits: 8, period: 60 }) });
  });

  it("makes Steam codes and passes validation warnings on", () => {
    const s = { ...newOtpItem({ type: "steam", secret: seed.slice(0, 12) }, 0), digits: 6 };
    const g = generateCode(s, 100_000);
    expect(g.current).toBe(steamCode(seed.slice(0, 12), 90));
    expect(g.next).toBe(steamCode(seed.slice(0, 12), 120));
    expect(g.warnings.map((w) => w.code)).toEqual(["WEAK_SECRET", "STEAM_PARAMS_IGNORED"]);
  });

  it("refuses HOTP and invalid items", () => {
    expect(() => generateCode(hotp(0), 0)).toThrow(
      expect.objectContaining({ code: "UNSUPPORTED_TYPE", message: "HOTP codes are generated with advanceHotp" }),
    );
    expect(() => generateCode({ ...totp, period: 5 }, 0)).toThrow(expect.objectContaining({ code: "INVALID_PERIOD" }));
  });
});

describe("nextHotpCode", () => {
  it("shows the stored counter's code and stores the next counter", () => {
    const a = hotp(4);
    const r = nextHotpCode(a, Date.UTC(2026, 5, 1));
    expect(r.code).toBe("338314");
    expect(r.item.counter).toBe(5);
    expect(r.item.updatedAt).toBe("2026-06-01T00:00:00.000Z");
    expect(a.counter).toBe(4);
    expect(nextHotpCode(r.item).code).toBe(hotpCode(seed, 5));
  });

  it("refuses other types", () => {
    expect(() => nextHotpCode(totp)).toThrow(expect.objectContaining({ code: "UNSUPPORTED_TYPE", message: "Item is not HOTP" }));
  });
});

describe("mergeHotpCounters", () => {
  it("never lets a counter go back", () => {
    const a = hotp(7);
    expect(mergeHotpCounters(a, hotp(3))).toBe(a);
    expect(mergeHotpCounters(a, hotp(7))).toBe(a);
    const m = mergeHotpCounters(a, hotp(12));
    expect(m).not.toBe(a);
    expect(m).toMatchObject({ counter: 12, updatedAt: a.updatedAt });
  });

  it("returns the local item when neither is HOTP", () => {
    expect(mergeHotpCounters(totp, { ...totp, counter: 99 })).toBe(totp);
  });

  it("does not take an unreadable counter", () => {
    const a = hotp(7);
    expect(mergeHotpCounters(a, { ...hotp(0), counter: Number.NaN })).toBe(a);
    expect(mergeHotpCounters({ ...a, counter: -1 }, hotp(3)).counter).toBe(3);
  });
});
