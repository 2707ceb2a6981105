import { OtpError } from "./otp_error";

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const VALUES: Int8Array = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

/** RFC 4648 base32, tolerant of grouping blanks, hyphens, lower case and "=" fill. */
export function decodeBase32(text: string): Uint8Array {
  const s = text.replace(/[\s-]+/g, "").toUpperCase().replace(/=+$/, "");
  if (s.includes("=")) throw new OtpError("INVALID_BASE32", "Misplaced base32 padding");
  const r = s.length % 8;
  if (r === 1 || r === 3 || r === 6) throw new OtpError("INVALID_BASE32", "Invalid base32 length");
  const out = new Uint8Array(Math.floor((s.length * 5) / 8));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    const v = c < 128 ? (VALUES[c] ?? -1) : -1;
    if (v < 0) {
      out.fill(0);
      throw new OtpError("INVALID_BASE32", "Invalid base32 character");
    }
    acc = ((acc << 5) | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.length) out[o++] = (acc >>> bits) & 0xff;
    }
  }
  acc = 0;
  return out;
}

/** Upper-case RFC 4648 base32 without "=" fill. */
export function encodeBase32(bytes: Uint8Array): string {
  let out = "";
  let acc = 0;
  let bits = 0;
  for (let i = 0; i < bytes.length; i++) {
    acc = ((acc << 8) | (bytes[i] ?? 0)) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += ALPHABET[(acc >>> bits) & 31];
    }
  }
  if (bits > 0) out += ALPHABET[(acc << (5 - bits)) & 31];
  return out;
}
