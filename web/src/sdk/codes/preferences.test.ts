import { describe, expect, it } from "vitest";
import {
  defaultPreferences,
  isFavorite,
  mergePreferences,
  parsePreferences,
  setFavorite,
  setFolderCollapsed,
  setSortMode,
  sortCodeEntries,
  type PreferencesItem,
  type SortMode,
} from "./preferences";

const T0 = Date.UTC(2026, 0, 1);
const ref = (itemId: string, vaultId = "v1") => ({ vaultId, itemId });
const entry = (itemId: string, issuer: string, account: string, createdAt: string) => ({
  ref: ref(itemId),
  item: { issuer, account, createdAt },
});

describe("preferences edits", () => {
  it("marks favourites in order and moves a re-marked one to the end", () => {
    let p = defaultPreferences(T0);
    expect(p).toEqual({ schema: 1, type: "preferences", favorites: [], order: [], sortMode: "alphabetical", updatedAt: "2026-01-01T00:00:00.000Z" });
    p = setFavorite(p, ref("a"), true, T0 + 1);
    p = setFavorite(p, ref("b"), true, T0 + 2);
    p = setFavorite(p, ref("a"), true, T0 + 3);
    expect(p.favorites).toEqual([ref("b"), ref("a")]);
    expect(isFavorite(p, ref("a"))).toBe(true);
    expect(isFavorite(p, ref("a", "v2"))).toBe(false);
    p = setFavorite(p, ref("b"), false, T0 + 4);
    expect(p.favorites).toEqual([ref("a")]);
    expect(p.updatedAt).toBe("2026-01-01T00:00:00.004Z");
  });

  it("collapses folders per vault without duplicates", () => {
    let p = defaultPreferences(T0);
    p = setFolderCollapsed(p, "v1", "f1", true, T0);
    p = setFolderCollapsed(p, "v1", "f1", true, T0);
    p = setFolderCollapsed(p, "v2", "f9", true, T0);
    expect(p.folderView).toEqual({ v1: { collapsed: ["f1"] }, v2: { collapsed: ["f9"] } });
    p = setFolderCollapsed(p, "v1", "f1", false, T0);
    expect(p.folderView?.v1).toEqual({ collapsed: [] });
    expect(setSortMode(p, "manual", T0).sortMode).toBe("manual");
  });

  it("keeps the later of two versions", () => {
    const a = defaultPreferences(T0 + 5);
    const b = setSortMode(defaultPreferences(T0), "newest", T0 + 9);
    expect(mergePreferences(a, b)).toBe(b);
    expect(mergePreferences(b, a)).toBe(b);
    expect(mergePreferences(a, { ...a })).toBe(a);
  });
});

describe("sortCodeEntries", () => {
  const entries = [
    entry("1", "Zeta", "a", "2026-01-03T00:00:00.000Z"),
    entry("2", "álgebra", "b", "2026-01-01T00:00:00.000Z"),
    entry("3", "Beta", "a", "bad"),
    entry("4", "beta", "0", "2026-01-02T00:00:00.000Z"),
    entry("5", "Ñu", "x", "2026-01-05T00:00:00.000Z"),
  ];
  const prefs = (sortMode: SortMode, extra: Partial<PreferencesItem> = {}): PreferencesItem => ({
    ...defaultPreferences(T0),
    sortMode,
    ...extra,
  });
  const ids = (mode: SortMode, extra?: Partial<PreferencesItem>) => sortCodeEntries(entries, prefs(mode, extra)).map((e) => e.ref.itemId);

  it.each([
    ["alphabetical", ["2", "4", "3", "5", "1"]],
    ["newest", ["5", "1", "4", "2", "3"]],
    ["oldest", ["3", "2", "4", "1", "5"]],
  ] as const)("%s", (mode, want) => {
    expect(ids(mode)).toEqual(want);
  });

  it("puts favourites first and follows the manual order", () => {
    expect(ids("alphabetical", { favorites: [ref("1")] })).toEqual(["1", "2", "4", "3", "5"]);
    expect(ids("manual", { order: [ref("3"), ref("1"), ref("9")] })).toEqual(["3", "1", "2", "4", "5"]);
    expect(ids("manual", { order: [ref("3"), ref("1")], favorites: [ref("5"), ref("1")] })).toEqual(["1", "5", "3", "2", "4"]);
  });
});

describe("parsePreferences", () => {
  it("keeps only well-formed parts", () => {
    const p = parsePreferences(
      JSON.stringify({
        schema: 1, type: "preferences", sortMode: "random", updatedAt: 5,
        favorites: [{ vaultId: "v", itemId: "i", extra: true }, { vaultId: "v" }, "x", null],
        order: "nope",
        folderView: { v1: { collapsed: ["a", 3] }, v2: { collapsed: "a" }, v3: null },
      }),
    );
    expect(p).toEqual({
      schema: 1, type: "preferences", favorites: [{ vaultId: "v", itemId: "i" }], order: [], sortMode: "alphabetical",
      updatedAt: "", folderView: { v1: { collapsed: ["a"] } },
    });
    expect("folderView" in parsePreferences({ schema: 1, type: "preferences", folderView: [] })).toBe(false);
  });

  it.each([{ schema: 2, type: "preferences" }, { schema: 1, type: "prefs" }, "{not json", [], null])("refuses %j", (v) => {
    expect(() => parsePreferences(v)).toThrow(expect.objectContaining({ code: "INVALID_ITEM", message: "Not a preferences item" }));
  });
});
