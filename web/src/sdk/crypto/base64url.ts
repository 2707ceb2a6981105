import { CryptoError } from "./errors";

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const LOOKUP: Int8Array = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

export function base64urlEncode(bytes: Uint8Array): string {
  let out = "";
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out += ALPHABET[v >> 18]! + ALPHABET[(v >> 12) & 63]! + ALPHABET[(v >> 6) & 63]! + ALPHABET[v & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i]!;
    out += ALPHABET[v >> 2]! + ALPHABET[(v & 3) << 4]!;
  } else if (rest === 2) {
    const v = (bytes[i]! << 8) | bytes[i + 1]!;
    out += ALPHABET[v >> 10]! + ALPHABET[(v >> 4) & 63]! + ALPHABET[(v & 15) << 2]!;
  }
  return out;
}

/** Strict: one accepted text per byte string (no fill, no stray bits, nothing outside the alphabet). */
export function base64urlDecode(text: string): Uint8Array {
  if (typeof text !== "string") throw new CryptoError("INVALID_INPUT", "invalid base64url character");
  if (text.length % 4 === 1) throw new CryptoError("INVALID_INPUT", "invalid base64url length");
  const symbols = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? LOOKUP[c]! : -1;
    if (v < 0) throw new CryptoError("INVALID_INPUT", "invalid base64url character");
    symbols[i] = v;
  }
  const tail = text.length % 4;
  if (tail === 2 && (symbols[text.length - 1]! & 15) !== 0) {
    throw new CryptoError("INVALID_INPUT", "non-canonical base64url");
  }
  if (tail === 3 && (symbols[text.length - 1]! & 3) !== 0) {
    throw new CryptoError("INVALID_INPUT", "non-canonical base64url");
  }
  const out = new Uint8Array(Math.floor((text.length * 3) / 4));
  let o = 0;
  let i = 0;
  for (; i + 4 <= text.length; i += 4) {
    const v = (symbols[i]! << 18) | (symbols[i + 1]! << 12) | (symbols[i + 2]! << 6) | symbols[i + 3]!;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 255;
    out[o++] = v & 255;
  }
  if (tail === 2) {
    out[o] = (symbols[i]! << 2) | (symbols[i + 1]! >> 4);
  } else if (tail === 3) {
    const v = (symbols[i]! << 12) | (symbols[i + 1]! << 6) | symbols[i + 2]!;
    out[o++] = v >> 10;
    out[o] = (v >> 2) & 255;
  }
  return out;
}
