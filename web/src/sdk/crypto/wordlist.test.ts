import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { normalizeWord, SPANISH_WORDLIST } from "./wordlist";

describe("Spanish word list", () => {
  it("is the published list of 2,048 words in NFC, pinned by its checksum", () => {
    expect(SPANISH_WORDLIST).toHaveLength(2048);
    expect(SPANISH_WORDLIST[0]).toBe("ábaco");
    expect(SPANISH_WORDLIST[2047]).toBe("zurdo");
    expect(SPANISH_WORDLIST.every((w) => w === w.normalize("NFC"))).toBe(true);
    const digest = createHash("sha256").update(SPANISH_WORDLIST.join("\n"), "utf8").digest("hex");
    expect(digest).toBe("9853830bbcfccfaa4f9185af63bbdfdff9c8f57aa61e14b60e19abd93cdb9166");
    expect(Object.isFrozen(SPANISH_WORDLIST)).toBe(true);
  });

  it("stays unambiguous once accents and case are dropped", () => {
    expect(new Set(SPANISH_WORDLIST.map(normalizeWord)).size).toBe(2048);
  });

  it.each([
    ["ábaco", "abaco"],
    ["  Ábaco ", "abaco"],
    ["ACCIÓN", "accion"],
    ["a\u0301baco", "abaco"],
    ["niño", "nino"],
  ])("normalizeWord(%j) is %j", (typed, normal) => {
    expect(normalizeWord(typed)).toBe(normal);
  });
});
