import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { avatarFor } from "./avatar";
import { newOtpItem } from "./otp_item";
import { allTags, filterByTags, normalizeSearch, searchItems, setTags } from "./search";

const e = (id: string, issuer: string, account = "", tags: string[] = [], notes = "") => ({
  id,
  item: { issuer, account, tags, notes },
});

describe("normalizeSearch", () => {
  it("drops accents, case and extra blanks", () => {
    expect(normalizeSearch("  Ñandú\t  BANCO\u00a0Móvil ")).toBe("nandu banco movil");
  });
});

describe("searchItems", () => {
  const entries = [
    e("notes", "Zeta", "", [], "github backup"),
    e("tag", "Omega", "", ["GitHub"]),
    e("account", "Other", "github-user"),
    e("issuer-contains", "MyGitHub"),
    e("issuer", "GitHub"),
    e("none", "Bank"),
  ];

  it("ranks issuer over account over tags over notes", () => {
    expect(searchItems(entries, "git").map((x) => x.id)).toEqual(["issuer", "account", "issuer-contains", "tag", "notes"]);
  });

  it("requires every token and sums their scores", () => {
    const list = [e("a", "Google", "ana@work"), e("b", "Google", "bob@home"), e("c", "Work mail", "google")];
    expect(searchItems(list, "google work").map((x) => x.id)).toEqual(["c", "a"]);
  });

  it("scores scattered letters by density", () => {
    // "amz" spans 3 of "amazon"'s first four letters: density 3/4.
    const list = [e("dense", "Amazon"), e("sparse", "a big mountain z"), e("plain", "Amz")];
    expect(searchItems(list, "amz").map((x) => x.id)).toEqual(["plain", "dense"]);
  });

  it("drops every entry when a short token is found nowhere in order", () => {
    expect(searchItems(entries, "qz")).toEqual([]);
    expect(searchItems(entries, "hg")).toEqual([]);
  });

  it("returns the list unchanged for an empty query", () => {
    expect(searchItems(entries, "   ")).toEqual(entries);
  });
});

describe("tags", () => {
  it("filters on every selected tag, normalised", () => {
    const list = [e("1", "a", "", ["Trabajo", "Banco"]), e("2", "b", "", ["trabajo"]), e("3", "c")];
    expect(filterByTags(list, ["TRABAJO"]).map((x) => x.id)).toEqual(["1", "2"]);
    expect(filterByTags(list, ["trabajo", "banco"]).map((x) => x.id)).toEqual(["1"]);
    expect(filterByTags(list, []).map((x) => x.id)).toEqual(["1", "2", "3"]);
  });

  it("lists distinct tags in their first form, sorted for Spanish", () => {
    expect(allTags([{ tags: ["zorro", "Ñandú", "árbol"] }, { tags: ["ÁRBOL", "nube"] }])).toEqual(["árbol", "nube", "Ñandú", "zorro"]);
  });

  it("cleans the tags it sets", () => {
    const it0 = newOtpItem({}, 0);
    const it1 = setTags(it0, [" Work ", "", "work", "Home", "  "], Date.UTC(2026, 2, 3));
    expect(it1.tags).toEqual(["Work", "Home"]);
    expect(it1.updatedAt).toBe("2026-03-03T00:00:00.000Z");
  });
});

describe("avatarFor", () => {
  const hue = (t: string) => createHash("sha256").update(t, "utf8").digest().readUInt16BE(0) % 360;

  it.each([
    ["GitHub", "bob", "G", "github"],
    ["", "  émile@x.org", "E", "emile@x.org"],
    ["  (Ñu) ", "x", "N", "(nu)"],
    ["", "", "?", ""],
    ["***", "", "?", "***"],
    ["42 Bank", "", "4", "42 bank"],
  ])("%j / %j", (issuer, account, initial, t) => {
    expect(avatarFor(issuer, account)).toEqual({ initial, hue: hue(t) });
  });
});
