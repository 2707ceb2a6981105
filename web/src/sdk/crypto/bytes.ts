import { CryptoError } from "./errors";

const encoder = new TextEncoder();
// fatal: never a replacement character; ignoreBOM: a leading BOM is data and stays.
const decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

export function utf8Encode(text: string): Uint8Array {
  if (typeof text !== "string") throw new CryptoError("INVALID_INPUT", "text must be a string");
  return encoder.encode(text);
}

/** Byte length of the UTF-8 form, counted the way utf8EncodeInto writes it. */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c <= 0xdbff && c >= 0xd800 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3; // lone surrogates become U+FFFD
  }
  return n;
}

/**
 * Writes the UTF-8 form of `text` at `at` and returns the end offset; `out` needs room for
 * 3 bytes per UTF-16 unit. Same bytes as TextEncoder (a lone surrogate becomes U+FFFD), but
 * without the per-call cost that dominates short context fields.
 */
export function utf8EncodeInto(text: string, out: Uint8Array, at: number): number {
  let p = at;
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c < 0x80) {
      out[p++] = c;
      continue;
    }
    if (c < 0x800) {
      out[p++] = 0xc0 | (c >> 6);
      out[p++] = 0x80 | (c & 63);
      continue;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      const d = c <= 0xdbff && i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (d >= 0xdc00 && d <= 0xdfff) {
        const cp = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        out[p++] = 0xf0 | (cp >> 18);
        out[p++] = 0x80 | ((cp >> 12) & 63);
        out[p++] = 0x80 | ((cp >> 6) & 63);
        out[p++] = 0x80 | (cp & 63);
        i++;
        continue;
      }
      c = 0xfffd;
    }
    out[p++] = 0xe0 | (c >> 12);
    out[p++] = 0x80 | ((c >> 6) & 63);
    out[p++] = 0x80 | (c & 63);
  }
  return p;
}

export function utf8Decode(bytes: Uint8Array): string {
  assertBytes(bytes, undefined, "bytes");
  try {
    return decoder.decode(bytes);
  } catch {
    throw new CryptoError("INVALID_INPUT", "invalid UTF-8");
  }
}

export function isBytes(value: unknown): value is Uint8Array {
  return (
    value instanceof Uint8Array ||
    (ArrayBuffer.isView(value) && Object.prototype.toString.call(value) === "[object Uint8Array]")
  );
}

export function assertBytes(value: unknown, length: number | undefined, name: string): asserts value is Uint8Array {
  if (!isBytes(value)) throw new CryptoError("INVALID_INPUT", `${name} must be a Uint8Array`);
  if (length !== undefined && value.length !== length) {
    throw new CryptoError("INVALID_INPUT", `${name} must be ${length} bytes`);
  }
}

export function concatBytes(...parts: Uint8Array[]): Uint8Array {
  let total = 0;
  for (const p of parts) total += p.length;
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const HEX = "0123456789abcdef";

export function toHex(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += HEX[b >> 4]! + HEX[b & 15]!;
  return s;
}

/** Time depends only on the length, never on where the arrays differ. */
export function constantTimeEqual(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i]! ^ b[i]!;
  return diff === 0;
}

export function u32be(n: number, name = "value"): Uint8Array {
  if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) {
    throw new CryptoError("INVALID_INPUT", `${name} must be a uint32`);
  }
  return new Uint8Array([n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
}

export function u16be(n: number): Uint8Array {
  if (!Number.isInteger(n) || n < 0 || n > 0xffff) {
    throw new CryptoError("INVALID_INPUT", "uint16 out of range");
  }
  return new Uint8Array([n >>> 8, n & 255]);
}
