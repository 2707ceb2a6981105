/** Fractional sort keys: texts over 62 digits that compare as plain strings. */
const DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const BASE = DIGITS.length;
const MAX_KEY_LENGTH = 512;
const VALID_RE = /^[0-9A-Za-z]{1,512}$/;

export const DEFAULT_SORT_KEY = "V";

export function isValidSortKey(key: unknown): key is string {
  return typeof key === "string" && key.length <= MAX_KEY_LENGTH && VALID_RE.test(key) && !key.endsWith("0");
}

const digit = (c: string | undefined): number => (c === undefined ? 0 : DIGITS.indexOf(c));

function midpoint(before: string, after: string | undefined): string {
  if (after !== undefined) {
    let n = 0;
    while (n < after.length && (before[n] ?? "0") === after[n]) n++;
    if (n > 0) return after.slice(0, n) + midpoint(before.slice(n), after.slice(n));
  }
  const lo = before === "" ? 0 : digit(before[0]);
  const hi = after === undefined ? BASE : digit(after[0]);
  if (hi - lo > 1) return DIGITS[Math.floor((lo + hi + 1) / 2)] as string;
  if (after !== undefined && after.length > 1) return after[0] as string;
  return (DIGITS[lo] as string) + midpoint(before.slice(1), undefined);
}

/** A key strictly between two keys; either side may be absent. */
export function keyBetween(before?: string | null, after?: string | null): string {
  const b = before ?? undefined;
  const a = after ?? undefined;
  if (b !== undefined && !isValidSortKey(b)) throw new Error("invalid sortKey (before)");
  if (a !== undefined && !isValidSortKey(a)) throw new Error("invalid sortKey (after)");
  if (b !== undefined && a !== undefined && !(b < a)) throw new Error("sortKey before must be < after");
  return midpoint(b ?? "", a);
}

/** A key that sorts at `index` among `sortedKeys`, tolerating equal neighbours. */
export function keyAtIndex(sortedKeys: readonly string[], index: number): string {
  const i = Math.min(Math.max(Math.trunc(index) || 0, 0), sortedKeys.length);
  const before = i > 0 ? sortedKeys[i - 1] : undefined;
  let after = sortedKeys[i];
  if (before !== undefined && after !== undefined && !(after > before)) {
    after = sortedKeys.slice(i).find((k) => k > before);
  }
  return keyBetween(before, after);
}

/** Folders sort by key, ties by id. */
export function compareSortKeys(a: { sortKey: string; id: string }, b: { sortKey: string; id: string }): number {
  if (a.sortKey !== b.sortKey) return a.sortKey < b.sortKey ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}
