import { describe, expect, it } from "vitest";
import { isValidSortKey, keyAtIndex, keyBetween } from "./sort_key";

describe("keyBetween", () => {
  it.each([
    [undefined, undefined, "V"],
    ["V", undefined, "l"],
    [undefined, "V", "G"],
    ["V", "W", "VV"],
    ["V", "V01", "V00V"],
    ["z", undefined, "zV"],
    [undefined, "1", "0V"],
    ["A", "C", "B"],
    ["AB", "AD", "AC"],
    ["A", "AB", "A6"],
  ])("between %j and %j is %j", (before, after, key) => {
    const k = keyBetween(before, after);
    expect(k).toBe(key);
    if (before !== undefined) expect(k > before).toBe(true);
    if (after !== undefined) expect(k < after).toBe(true);
  });

  it("always lands strictly between and stays valid over many inserts", () => {
    // Repeated inserts at the front, the back and the middle.
    let keys = [keyBetween()];
    for (let i = 0; i < 300; i++) {
      const at = i % 3 === 0 ? 0 : i % 3 === 1 ? keys.length : Math.floor(keys.length / 2);
      const k = keyAtIndex(keys, at);
      expect(isValidSortKey(k)).toBe(true);
      keys = [...keys.slice(0, at), k, ...keys.slice(at)];
    }
    expect([...keys].sort()).toEqual(keys);
    expect(new Set(keys).size).toBe(keys.length);
  });

  it.each([
    ["a", "a", "sortKey before must be < after"],
    ["b", "a", "sortKey before must be < after"],
    ["V0", undefined, "invalid sortKey (before)"],
    [undefined, "", "invalid sortKey (after)"],
    [undefined, "a-b", "invalid sortKey (after)"],
  ])("refuses %j, %j", (before, after, message) => {
    expect(() => keyBetween(before, after)).toThrow(message);
  });
});

describe("isValidSortKey and keyAtIndex", () => {
  it("checks the alphabet, the length and the last digit", () => {
    expect(isValidSortKey("V")).toBe(true);
    expect(isValidSortKey("z".repeat(512))).toBe(true);
    expect(isValidSortKey("z".repeat(513))).toBe(false);
    expect(isValidSortKey("A0")).toBe(false);
    expect(isValidSortKey(5)).toBe(false);
  });

  it("clamps the index and steps past equal neighbours", () => {
    expect(keyAtIndex([], 7)).toBe("V");
    expect(keyAtIndex(["V"], -3)).toBe("G");
    const k = keyAtIndex(["G", "V", "V", "l"], 2);
    expect(k > "V" && k < "l").toBe(true);
    expect(keyAtIndex(["V", "V"], 1) > "V").toBe(true);
  });
});
