import { assertBytes } from "./bytes";
import { CryptoError } from "./errors";

export const BASE32_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
export const BASE32_CHECK_ALPHABET = BASE32_ALPHABET + "*~$=U";

const DIGITS = 26;
const LIMIT = 1n << 128n;

function bytesToBigint(bytes: Uint8Array): bigint {
  let v = 0n;
  for (const b of bytes) v = (v << 8n) | BigInt(b);
  return v;
}

function checkSymbol(value: bigint): string {
  return BASE32_CHECK_ALPHABET[Number(value % 37n)]!;
}

/** 26 digits, most significant first, then the check symbol: 27 characters. */
export function base32Encode128(bytes: Uint8Array): string {
  assertBytes(bytes, 16, "bytes");
  const value = bytesToBigint(bytes);
  let digits = "";
  let v = value;
  for (let i = 0; i < DIGITS; i++) {
    digits = BASE32_ALPHABET[Number(v & 31n)]! + digits;
    v >>= 5n;
  }
  return digits + checkSymbol(value);
}

export type Base32DecodeResult = { ok: true; bytes: Uint8Array } | { ok: false; reason: "format" | "checksum" };

/**
 * Decodes 27 characters (separators already removed, upper case). Callers with their own
 * error codes use this form; base32Decode128 raises INVALID_INPUT.
 */
export function tryBase32Decode128(text: string): Base32DecodeResult {
  if (typeof text !== "string" || text.length !== DIGITS + 1) return { ok: false, reason: "format" };
  // Crockford: O is a zero, I and L are ones.
  const t = text.replace(/O/g, "0").replace(/[IL]/g, "1");
  let value = 0n;
  for (let i = 0; i < DIGITS; i++) {
    const d = BASE32_ALPHABET.indexOf(t[i]!);
    if (d < 0) return { ok: false, reason: "format" };
    value = (value << 5n) | BigInt(d);
  }
  if (value >= LIMIT) return { ok: false, reason: "format" };
  if (t[DIGITS] !== checkSymbol(value)) return { ok: false, reason: "checksum" };
  const bytes = new Uint8Array(16);
  for (let i = 15; i >= 0; i--) {
    bytes[i] = Number(value & 255n);
    value >>= 8n;
  }
  return { ok: true, bytes };
}

export function base32Decode128(text: string): Uint8Array {
  const r = tryBase32Decode128(text);
  if (r.ok) return r.bytes;
  throw new CryptoError(
    "INVALID_INPUT",
    r.reason === "checksum" ? "base32 check symbol mismatch" : "invalid base32 value",
  );
}
