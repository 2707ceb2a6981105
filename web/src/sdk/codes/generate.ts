import { OtpError, type Warning } from "./otp_error";
import { steamCode, totpCode, hotpCode } from "./otp_codes";
import { isCounterValid, isoTime, NEXT_CODE_WINDOW_SECONDS, validateOtpItem, type OtpItem } from "./otp_item";

export interface GeneratedCode {
  current: string;
  next: string;
  /** From `period` down to 1. */
  remainingSeconds: number;
  period: number;
  showNext: boolean;
  warnings: Warning[];
}

/** Current and next code of a TOTP or Steam item at `nowMs` (Unix milliseconds). */
export function generateCode(item: OtpItem, nowMs: number): GeneratedCode {
  if (item.type === "hotp") {
    throw new OtpError("UNSUPPORTED_TYPE", "HOTP codes are generated with advanceHotp");
  }
  const { item: it, warnings } = validateOtpItem(item);
  const period = it.period;
  const t = Math.floor(nowMs / 1000);
  const step = Math.floor(t / period);
  const remainingSeconds = period - (t - step * period);
  const opts = { algorithm: it.algorithm, digits: it.digits, period };
  const codeAt = (s: number): string =>
    it.type === "steam" ? steamCode(it.secret, s * period) : totpCode(it.secret, s * period, opts);
  return {
    current: codeAt(step),
    next: codeAt(step + 1),
    remainingSeconds,
    period,
    showNext: remainingSeconds <= NEXT_CODE_WINDOW_SECONDS,
    warnings,
  };
}

export interface HotpAdvance {
  /** The code of the counter before the increment. */
  code: string;
  /** Copy whose counter is the next one to use. */
  item: OtpItem;
  warnings: Warning[];
}

export function nextHotpCode(item: OtpItem, now: Date | number = Date.now()): HotpAdvance {
  if (item.type !== "hotp") throw new OtpError("UNSUPPORTED_TYPE", "Item is not HOTP");
  const { item: it, warnings } = validateOtpItem(item);
  const code = hotpCode(it.secret, it.counter, { algorithm: it.algorithm, digits: it.digits });
  return { code, item: { ...it, counter: it.counter + 1, updatedAt: isoTime(now) }, warnings };
}

/** When two versions of an HOTP item meet, the counter never goes back. */
export function mergeHotpCounters(a: OtpItem, b: OtpItem): OtpItem {
  if (a.type !== "hotp" && b.type !== "hotp") return a;
  // An unreadable counter on either side must not overwrite a good one.
  const ca = isCounterValid(a.counter) ? a.counter : -1;
  const cb = isCounterValid(b.counter) ? b.counter : -1;
  const m = Math.max(ca, cb);
  return m === ca || m < 0 ? a : { ...a, counter: m };
}
