import { isBytes, utf8EncodeInto, utf8Length } from "./bytes";
import { CryptoError } from "./errors";

export type ContextField = string | Uint8Array;

export const UINT64_MAX = 18446744073709551615n;
export const UINT32_MAX = 4294967295n;

/** Each field as a 16-bit big-endian byte length and its bytes; no count, no terminator. */
export function encodeContext(fields: readonly ContextField[]): Uint8Array {
  const out = new Uint8Array(contextLength(fields));
  writeContext(fields, out, 0);
  return out;
}

function fieldLength(field: ContextField): number {
  let n: number;
  if (typeof field === "string") n = utf8Length(field);
  else if (isBytes(field)) n = field.length;
  else throw new CryptoError("INVALID_INPUT", "context field must be a string or Uint8Array");
  if (n > 0xffff) throw new CryptoError("INVALID_INPUT", "uint16 out of range");
  return n;
}

/** Encoded length; also checks every field, so writeContext cannot fail half-way. */
export function contextLength(fields: readonly ContextField[]): number {
  let n = 0;
  for (const field of fields) n += 2 + fieldLength(field);
  return n;
}

/** Writes the encoded context at `at` (room checked by the caller with contextLength). */
export function writeContext(fields: readonly ContextField[], out: Uint8Array, at: number): number {
  let p = at;
  for (const field of fields) {
    const start = p + 2;
    const end = typeof field === "string" ? utf8EncodeInto(field, out, start) : (out.set(field, start), start + field.length);
    out[p] = (end - start) >> 8;
    out[p + 1] = (end - start) & 255;
    p = end;
  }
  return p;
}

/** Decimal text of an exact integer in 0..max; floats beyond 2^53 are refused as inexact. */
export function contextInteger(n: number | bigint, max: number | bigint = UINT64_MAX): string {
  if (typeof n === "number") {
    // Numbers and BigInts compare exactly; the BigInt round trip is only needed for BigInts.
    if (!Number.isSafeInteger(n) || n < 0 || n > max) throw new CryptoError("INVALID_INPUT", "integer context field out of range");
    return String(n);
  }
  let value: bigint;
  if (typeof n === "bigint") value = n;
  else if (typeof n === "number" && Number.isSafeInteger(n)) value = BigInt(n);
  else throw new CryptoError("INVALID_INPUT", "integer context field out of range");
  if (value < 0n || value > BigInt(max)) {
    throw new CryptoError("INVALID_INPUT", "integer context field out of range");
  }
  return value.toString(10);
}
