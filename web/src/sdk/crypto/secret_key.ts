import { base32Encode128, tryBase32Decode128 } from "./base32";
import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";
import { randomBytes } from "./sodium";

const PREFIX = "Q2";
const GROUPS = [6, 5, 5, 5, 6] as const;
// White space, hyphen, en dash, em dash, underscore and full stop, in runs.
const SEPARATORS = /[\s\-\u2013\u2014_.]+/gu;

export function newSecretKey(): Uint8Array {
  return randomBytes(16);
}

/** "Q2-" and the 27 symbols in groups of 6-5-5-5-6. */
export function formatSecretKey(secretKey: Uint8Array): string {
  assertBytes(secretKey, 16, "secretKey");
  const symbols = base32Encode128(secretKey);
  const groups: string[] = [];
  let at = 0;
  for (const n of GROUPS) {
    groups.push(symbols.slice(at, at + n));
    at += n;
  }
  return `${PREFIX}-${groups.join("-")}`;
}

/** The last three digits and the check symbol, which the user confirms after saving the key. */
export function secretKeyLast4(secretKey: Uint8Array): string {
  assertBytes(secretKey, 16, "secretKey");
  return base32Encode128(secretKey).slice(-4);
}

const notASecretKey = () => new CryptoError("SECRET_KEY_FORMAT", "not a Secret Key");

/** Accepts any case and grouping, with or without the prefix, and Crockford's O/I/L readings. */
export function parseSecretKey(text: string): Uint8Array {
  if (typeof text !== "string") throw notASecretKey();
  let t = text.toUpperCase().replace(SEPARATORS, "");
  if (t.length === 29) {
    const pair = t.slice(0, 2);
    if (pair !== PREFIX) {
      if (/^Q[0-9]$/.test(pair)) throw new CryptoError("SECRET_KEY_VERSION", "Secret Key from a newer version");
      throw notASecretKey();
    }
    t = t.slice(2);
  }
  if (t.length !== 27) throw notASecretKey();
  const r = tryBase32Decode128(t);
  if (r.ok) return r.bytes;
  if (r.reason === "checksum") throw new CryptoError("SECRET_KEY_CHECKSUM", "Secret Key has a typo");
  throw notASecretKey();
}
