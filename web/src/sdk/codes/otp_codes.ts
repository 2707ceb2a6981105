import { OtpError } from "./otp_error";
import { hmacTruncated, sha1CounterTruncated } from "./otp_hmac";
import {
  DEFAULT_ALGORITHM,
  DEFAULT_DIGITS,
  DEFAULT_PERIOD,
  isCounterValid,
  isDigitsValid,
  isOtpAlgorithm,
  isPeriodValid,
  STEAM_ALPHABET,
  STEAM_DIGITS,
  STEAM_PERIOD,
  type OtpAlgorithm,
} from "./otp_item";

const POW10 = [1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000];
const TWO_32 = 0x1_0000_0000;

export interface HotpOptions {
  algorithm?: OtpAlgorithm;
  digits?: number;
}

export interface TotpOptions extends HotpOptions {
  period?: number;
}

function hashFor(algorithm: unknown): OtpAlgorithm {
  if (!isOtpAlgorithm(algorithm)) throw new OtpError("UNSUPPORTED_ALGORITHM", "Unsupported algorithm");
  return algorithm;
}

// The counter is public; one buffer serves every code.
const counterBytes = new Uint8Array(8);

/** HMAC of the 8-byte big-endian counter, dynamically truncated to 31 bits; the MAC is zeroed. */
function truncatedMac(hash: OtpAlgorithm, secret: Uint8Array, counter: number): number {
  if (!isCounterValid(counter)) {
    throw new OtpError("MISSING_COUNTER", "Counter must be a non-negative safe integer");
  }
  const hi = Math.floor(counter / TWO_32);
  const lo = counter >>> 0;
  if (hash === "SHA1") {
    const value = sha1CounterTruncated(secret, hi, lo);
    if (value >= 0) return value;
  }
  const msg = counterBytes;
  msg[0] = hi >>> 24;
  msg[1] = hi >>> 16;
  msg[2] = hi >>> 8;
  msg[3] = hi;
  msg[4] = lo >>> 24;
  msg[5] = lo >>> 16;
  msg[6] = lo >>> 8;
  msg[7] = lo;
  return hmacTruncated(hash, secret, msg);
}

// "000" to "999": a six-digit code (nearly every code) is two of them, which JavaScriptCore joins
// in about three quarters of the time that writing the number and padding it takes.
const THREE_DIGITS = Array.from({ length: 1000 }, (_, i) => String(i).padStart(3, "0"));

export function hotpCode(secret: Uint8Array, counter: number, opts: HotpOptions = {}): string {
  const digits = opts.digits ?? DEFAULT_DIGITS;
  if (!isDigitsValid(digits)) throw new OtpError("INVALID_DIGITS", "Digits must be between 6 and 8");
  const hash = hashFor(opts.algorithm ?? DEFAULT_ALGORITHM);
  const value = truncatedMac(hash, secret, counter) % (POW10[digits] as number);
  if (digits === 6) return THREE_DIGITS[(value / 1000) | 0]! + THREE_DIGITS[value % 1000]!;
  return value.toString().padStart(digits, "0");
}

export function totpCode(secret: Uint8Array, unixSeconds: number, opts: TotpOptions = {}): string {
  const period = opts.period ?? DEFAULT_PERIOD;
  if (!isPeriodValid(period)) throw new OtpError("INVALID_PERIOD", "Period must be between 15 and 300 s");
  return hotpCode(secret, Math.floor(unixSeconds / period), opts);
}

export function steamCode(secret: Uint8Array, unixSeconds: number): string {
  let value = truncatedMac("SHA1", secret, Math.floor(unixSeconds / STEAM_PERIOD));
  let code = "";
  for (let i = 0; i < STEAM_DIGITS; i++) {
    code += STEAM_ALPHABET[value % STEAM_ALPHABET.length];
    value = Math.floor(value / STEAM_ALPHABET.length);
  }
  return code;
}
