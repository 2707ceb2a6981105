// Shamir's secret sharing over GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1, byte by byte.
// The arithmetic has no branches or table look-ups that depend on secret bytes.
import { isBytes } from "./bytes";
import { CryptoError } from "./errors";
import { memzero, randomBytes } from "./sodium";

export interface Share {
  /** The x coordinate, 1..255. */
  index: number;
  /** f(index) for every byte of the secret. */
  value: Uint8Array;
}

/** Product in GF(2^8): eight fixed rounds, masks instead of branches. */
export function gfMul(a: number, b: number): number {
  let p = 0;
  for (let i = 0; i < 8; i++) {
    p ^= -(b & 1) & a;
    const carry = -((a >> 7) & 1);
    a = ((a << 1) ^ (carry & 0x1b)) & 0xff;
    b >>= 1;
  }
  return p & 0xff;
}

/** a^254, the inverse of a (0 maps to 0), by a fixed chain of squarings and products. */
export function gfInv(a: number): number {
  let square = gfMul(a, a); // a^2
  let result = square;
  for (let i = 0; i < 6; i++) {
    square = gfMul(square, square); // a^4 .. a^128
    result = gfMul(result, square);
  }
  return result;
}

const isInt = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

/**
 * The shares of `secret` for x = 1..n under the polynomial whose constant term is the secret byte and
 * whose other coefficients are `coefficients` (k - 1 rows of the secret's length, lowest degree first).
 */
export function evaluateShares(secret: Uint8Array, coefficients: Uint8Array[], n: number): Share[] {
  const shares: Share[] = [];
  for (let x = 1; x <= n; x++) {
    const value = new Uint8Array(secret.length);
    for (let pos = 0; pos < secret.length; pos++) {
      // Horner's rule from the highest coefficient down to the secret.
      let acc = 0;
      for (let c = coefficients.length - 1; c >= 0; c--) acc = gfMul(acc ^ coefficients[c]![pos]!, x);
      value[pos] = acc ^ secret[pos]!;
    }
    shares.push({ index: x, value });
  }
  return shares;
}

/** Splits `secret` into n shares of which any k rebuild it. */
export function splitSecret(secret: Uint8Array, k: number, n: number): Share[] {
  if (!isBytes(secret) || secret.length === 0) throw new CryptoError("INVALID_INPUT", "secret must not be empty");
  if (!isInt(k) || !isInt(n) || k < 1 || k > n || n > 255) {
    throw new CryptoError("INVALID_INPUT", "require 1 <= k <= n <= 255");
  }
  const random = k > 1 ? randomBytes((k - 1) * secret.length) : new Uint8Array(0);
  const coefficients: Uint8Array[] = [];
  for (let c = 0; c < k - 1; c++) coefficients.push(random.subarray(c * secret.length, (c + 1) * secret.length));
  try {
    return evaluateShares(secret, coefficients, n);
  } finally {
    memzero(random);
  }
}

/** Rebuilds the secret from exactly k shares by Lagrange interpolation at x = 0. */
export function combineShares(shares: readonly Share[], k: number): Uint8Array {
  if (!isInt(k) || k < 1) throw new CryptoError("INVALID_INPUT", "invalid threshold");
  if (!Array.isArray(shares) || shares.length < k) {
    throw new CryptoError("SHAMIR_INSUFFICIENT_SHARES", "fewer shares than the threshold");
  }
  if (shares.length > k) throw new CryptoError("SHAMIR_TOO_MANY_SHARES", "pass exactly k shares");
  const first = shares[0]?.value;
  const length = isBytes(first) ? first.length : 0;
  const seen = new Set<number>();
  for (const share of shares) {
    const index = share?.index;
    if (!isInt(index) || index < 1 || index > 255) throw new CryptoError("SHAMIR_INVALID_SHARE", "share index out of range");
    if (!isBytes(share.value) || length === 0 || share.value.length !== length) {
      throw new CryptoError("SHAMIR_INVALID_SHARE", "share length mismatch");
    }
    if (seen.has(index)) throw new CryptoError("SHAMIR_DUPLICATE_INDEX", "duplicate share index");
    seen.add(index);
  }
  const secret = new Uint8Array(length);
  for (const share of shares) {
    let num = 1;
    let den = 1;
    for (const other of shares) {
      if (other === share) continue;
      num = gfMul(num, other.index);
      den = gfMul(den, other.index ^ share.index);
    }
    const weight = gfMul(num, gfInv(den));
    for (let pos = 0; pos < length; pos++) secret[pos] = secret[pos]! ^ gfMul(weight, share.value[pos]!);
  }
  return secret;
}
