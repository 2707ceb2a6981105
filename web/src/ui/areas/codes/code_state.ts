// What a card shows of an item at a given second. Codes are kept per item and time step, so a tick
// that changes only the countdown computes nothing, and the next code of the last seconds becomes the
// current one at the step boundary without a second computation.
import { hotpCode, totpCode, steamCode, NEXT_CODE_WINDOW_SECONDS, type OtpItem } from "../../../sdk/codes";

export interface CodeState {
  code: string;
  next: string | null;
  secondsLeft: number;
  period: number;
}

interface StepCodes {
  steps: Map<number, string>;
}

const memo = new WeakMap<OtpItem, StepCodes>();

function validPeriod(item: OtpItem): number {
  if (item.type === "steam") return 30;
  return Number.isInteger(item.period) && item.period >= 15 && item.period <= 300 ? item.period : 30;
}

function codeAtStep(item: OtpItem, step: number): string {
  let m = memo.get(item);
  if (!m) {
    m = { steps: new Map() };
    memo.set(item, m);
  }
  const hit = m.steps.get(step);
  if (hit !== undefined) return hit;
  const period = validPeriod(item);
  let code: string;
  try {
    code =
      item.type === "steam"
        ? steamCode(item.secret, step * period)
        : totpCode(item.secret, step * period, { algorithm: item.algorithm, digits: item.digits, period });
  } catch {
    code = "";
  }
  // Only the current and the next step are ever asked for again.
  for (const s of m.steps.keys()) if (s < step - 1) m.steps.delete(s);
  m.steps.set(step, code);
  return code;
}

/** The code of counter − 1 (the one produced last); nothing before the first. */
export function hotpShown(item: OtpItem): string {
  if (item.counter <= 0) return "";
  try {
    return hotpCode(item.secret, item.counter - 1, { algorithm: item.algorithm, digits: item.digits });
  } catch {
    return "";
  }
}

export function codeState(item: OtpItem, nowSecond: number): CodeState {
  if (item.mobileOnly) return { code: "", next: null, secondsLeft: 0, period: validPeriod(item) };
  if (item.type === "hotp") return { code: hotpShown(item), next: null, secondsLeft: 0, period: 0 };
  const period = validPeriod(item);
  const step = Math.floor(nowSecond / period);
  const secondsLeft = period - (nowSecond - step * period);
  const code = codeAtStep(item, step);
  const next = secondsLeft <= NEXT_CODE_WINDOW_SECONDS ? codeAtStep(item, step + 1) : null;
  return { code, next, secondsLeft, period };
}

/** What of the clock a card's look depends on besides its ring: the step, and whether the next code
 * is shown. */
export function tickKey(item: OtpItem, nowSecond: number): string {
  if (item.mobileOnly || item.type === "hotp") return "";
  const period = validPeriod(item);
  const step = Math.floor(nowSecond / period);
  const left = period - (nowSecond - step * period);
  return `${step}:${left <= NEXT_CODE_WINDOW_SECONDS ? 1 : 0}`;
}
