import { OtpError, type Warning } from "./otp_error";

export type OtpType = "totp" | "hotp" | "steam";
export type OtpAlgorithm = "SHA1" | "SHA256" | "SHA512";

/** A decoded OTP item; `secret` is raw bytes. Copies made here share the secret buffer. */
export interface OtpItem {
  schema: 1;
  type: OtpType;
  issuer: string;
  account: string;
  secret: Uint8Array;
  algorithm: OtpAlgorithm;
  digits: number;
  period: number;
  counter: number;
  iconId: string | null;
  tags: string[];
  notes: string;
  domains: string[];
  mobileOnly: boolean;
  createdAt: string;
  updatedAt: string;
  /** Absent when never placed; null when placed at the root. */
  folderId?: string | null;
  /** Keys written by newer clients, carried back unchanged. */
  extra?: Record<string, unknown>;
}

export const OTP_ITEM_SCHEMA = 1;
export const MIN_DIGITS = 6;
export const MAX_DIGITS = 8;
export const DEFAULT_DIGITS = 6;
export const MIN_PERIOD = 15;
export const MAX_PERIOD = 300;
export const DEFAULT_PERIOD = 30;
export const MIN_SECRET_BYTES = 10;
export const WEAK_SECRET_BYTES = 16;
export const DEFAULT_ALGORITHM: OtpAlgorithm = "SHA1";
export const STEAM_DIGITS = 5;
export const STEAM_PERIOD = 30;
export const STEAM_ALPHABET = "23456789BCDFGHJKMNPQRTVWXY";
export const STEAM_ISSUER = "Steam";
export const NEXT_CODE_WINDOW_SECONDS = 5;

const TYPES: readonly string[] = ["totp", "hotp", "steam"];
const ALGORITHMS: readonly string[] = ["SHA1", "SHA256", "SHA512"];

export function isOtpType(v: unknown): v is OtpType {
  return typeof v === "string" && TYPES.includes(v);
}

export function isOtpAlgorithm(v: unknown): v is OtpAlgorithm {
  return typeof v === "string" && ALGORITHMS.includes(v);
}

export function isoTime(now: Date | number): string {
  return (typeof now === "number" ? new Date(now) : now).toISOString();
}

export type OtpItemInit = Partial<Omit<OtpItem, "schema">>;

export function newOtpItem(partial: OtpItemInit, now: Date | number = Date.now()): OtpItem {
  const type = partial.type ?? "totp";
  const steam = type === "steam";
  const at = isoTime(now);
  const item: OtpItem = {
    schema: 1,
    type,
    issuer: partial.issuer ? partial.issuer : steam ? STEAM_ISSUER : "",
    account: partial.account ?? "",
    secret: partial.secret ?? new Uint8Array(0),
    algorithm: steam ? "SHA1" : (partial.algorithm ?? DEFAULT_ALGORITHM),
    digits: steam ? STEAM_DIGITS : (partial.digits ?? DEFAULT_DIGITS),
    period: steam ? STEAM_PERIOD : (partial.period ?? DEFAULT_PERIOD),
    counter: steam ? 0 : (partial.counter ?? 0),
    iconId: partial.iconId ?? null,
    tags: partial.tags ? [...partial.tags] : [],
    notes: partial.notes ?? "",
    domains: partial.domains ? [...partial.domains] : [],
    mobileOnly: partial.mobileOnly ?? false,
    createdAt: partial.createdAt || at,
    updatedAt: partial.updatedAt || at,
  };
  if (typeof partial.folderId === "string" && partial.folderId !== "") item.folderId = partial.folderId;
  if (partial.extra) item.extra = { ...partial.extra };
  return item;
}

export function isDigitsValid(d: unknown): d is number {
  return Number.isInteger(d) && (d as number) >= MIN_DIGITS && (d as number) <= MAX_DIGITS;
}

export function isPeriodValid(p: unknown): p is number {
  return Number.isInteger(p) && (p as number) >= MIN_PERIOD && (p as number) <= MAX_PERIOD;
}

export function isCounterValid(c: unknown): c is number {
  return Number.isSafeInteger(c) && (c as number) >= 0;
}

export interface Validated<T> {
  item: T;
  warnings: Warning[];
}

/** Checks an item in a fixed order; the first failure throws, soft findings come back as warnings. */
export function validateOtpItem(item: OtpItem): Validated<OtpItem> {
  const warnings: Warning[] = [];
  if (!isOtpType(item.type)) throw new OtpError("UNSUPPORTED_TYPE", "Unsupported OTP type");
  if (!(item.secret instanceof Uint8Array) || item.secret.length === 0) {
    throw new OtpError("MISSING_SECRET", "Missing secret");
  }
  if (item.secret.length < MIN_SECRET_BYTES) {
    throw new OtpError("SECRET_TOO_SHORT", "Secret must be at least 10 bytes");
  }
  if (item.secret.length < WEAK_SECRET_BYTES) {
    warnings.push({ code: "WEAK_SECRET", message: "Secret is shorter than 128 bits" });
  }
  if (item.type === "steam") {
    const copy = { ...item };
    if (item.digits !== STEAM_DIGITS || item.period !== STEAM_PERIOD || item.algorithm !== "SHA1") {
      warnings.push({
        code: "STEAM_PARAMS_IGNORED",
        message: "Steam items always use SHA1, 5 characters and 30 s",
      });
      copy.digits = STEAM_DIGITS;
      copy.period = STEAM_PERIOD;
      copy.algorithm = "SHA1";
    }
    return { item: copy, warnings };
  }
  if (!isOtpAlgorithm(item.algorithm)) throw new OtpError("UNSUPPORTED_ALGORITHM", "Unsupported algorithm");
  if (!isDigitsValid(item.digits)) throw new OtpError("INVALID_DIGITS", "Digits must be between 6 and 8");
  if (item.type === "totp" && !isPeriodValid(item.period)) {
    throw new OtpError("INVALID_PERIOD", "Period must be between 15 and 300 s");
  }
  if (item.type === "hotp" && !isCounterValid(item.counter)) {
    throw new OtpError("MISSING_COUNTER", "HOTP counter must be a non-negative integer");
  }
  return { item: { ...item }, warnings };
}

/** Two items are the same code when they produce the same codes: type, algorithm, digits, period and
 * secret (compared without an early exit). */
export function isSameCode(a: Pick<OtpItem, "type" | "algorithm" | "digits" | "period" | "secret">, b: Pick<OtpItem, "type" | "algorithm" | "digits" | "period" | "secret">): boolean {
  if (a.type !== b.type || a.algorithm !== b.algorithm || a.digits !== b.digits || a.period !== b.period) return false;
  if (a.secret.length !== b.secret.length) return false;
  let diff = 0;
  for (let i = 0; i < a.secret.length; i++) diff |= a.secret[i]! ^ b.secret[i]!;
  return diff === 0 && a.secret.length > 0;
}
