import { base64urlEncode } from "../crypto/index";

/** WebCrypto's generator: usable before the crypto core's library has loaded. */
export function randomBytes(n: number): Uint8Array {
  const out = new Uint8Array(n);
  for (let at = 0; at < n; at += 65536) globalThis.crypto.getRandomValues(out.subarray(at, Math.min(n, at + 65536)));
  return out;
}

/** 16 random bytes in base64url: the shape of every id the client draws. */
export function randomId(): string {
  return base64urlEncode(randomBytes(16));
}

/** Standard alphabet with "=" fill, as the identity provider's JSON API writes bytes. */
export function base64Std(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function base64StdDecode(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
