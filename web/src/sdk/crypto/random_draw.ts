import { CryptoError } from "./errors";
import { memzero, randomBytes } from "./sodium";

/** A uniform integer in 0..n-1; draws above the largest multiple of n are thrown away, so no value is favoured. */
export function randomBelow(n: number): number {
  if (!Number.isInteger(n) || n < 1 || n > 0x100000000) throw new CryptoError("INVALID_INPUT", "randomIndex range");
  if (n === 1) return 0;
  const limit = Math.floor(0x100000000 / n) * n;
  for (;;) {
    const b = randomBytes(4);
    const v = ((b[0]! << 24) | (b[1]! << 16) | (b[2]! << 8) | b[3]!) >>> 0;
    memzero(b);
    if (v < limit) return v % n;
  }
}

export const randomIndex = randomBelow;

/** Fisher-Yates from the last position down, in place. */
export function shuffleInPlace<T>(items: T[]): T[] {
  for (let f = items.length - 1; f > 0; f--) {
    const j = randomBelow(f + 1);
    const t = items[f]!;
    items[f] = items[j]!;
    items[j] = t;
  }
  return items;
}
