import { concatBytes, isBytes, u16be, utf8Encode } from "./bytes";
import { CryptoError } from "./errors";

export type ContextField = string | Uint8Array;

export const UINT64_MAX = 18446744073709551615n;
export const UINT32_MAX = 4294967295n;

/** Each field as a 16-bit big-endian byte length and its bytes; no count, no terminator. */
export function encodeContext(fields: readonly ContextField[]): Uint8Array {
  const parts: Uint8Array[] = [];
  for (const field of fields) {
    let bytes: Uint8Array;
    if (typeof field === "string") bytes = utf8Encode(field);
    else if (isBytes(field)) bytes = field;
    else throw new CryptoError("INVALID_INPUT", "context field must be a string or Uint8Array");
    parts.push(u16be(bytes.length), bytes);
  }
  return concatBytes(...parts);
}

/** Decimal text of an exact integer in 0..max; floats beyond 2^53 are refused as inexact. */
export function contextInteger(n: number | bigint, max: number | bigint = UINT64_MAX): string {
  let value: bigint;
  if (typeof n === "bigint") value = n;
  else if (typeof n === "number" && Number.isSafeInteger(n)) value = BigInt(n);
  else throw new CryptoError("INVALID_INPUT", "integer context field out of range");
  if (value < 0n || value > BigInt(max)) {
    throw new CryptoError("INVALID_INPUT", "integer context field out of range");
  }
  return value.toString(10);
}
