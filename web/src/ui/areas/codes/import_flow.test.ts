import { describe, expect, it } from "vitest";
import { encodeMigrationPayload, newOtpItem } from "../../../sdk/codes";
import { addGooglePart, clearHandover, googleAccounts, googleBatch, googleProgress } from "./handover";
import { handOverFile, HANDOVER_MS, takeHandedFile } from "./import_flow";

const file = () => [new File(["x"], "a.txt")];

describe("the hub's hand-over", () => {
  it.each([
    ["just made", 0, "morvalen", true, false],
    ["59.9 s old", HANDOVER_MS - 100, "morvalen", true, false],
    ["60 s old", HANDOVER_MS, "morvalen", true, false],
    ["60.1 s old", HANDOVER_MS + 100, "morvalen", false, false],
    ["dated in the future", -5000, "morvalen", false, false],
    ["for another source", 0, "aegis", false, true],
  ])("a file %s is taken only while fresh, by its own page, once", (_name, age, target, taken, left) => {
    const now = 1_000_000;
    const files = file();
    handOverFile("morvalen", files, now - age);
    expect(takeHandedFile(target, now)).toBe(taken ? files : null);
    expect(takeHandedFile("morvalen", now)).toBe(left ? files : null);
  });
});

describe("the Google batch of the import flow", () => {
  const part = (batchId: bigint, batchIndex: number, accounts: number) =>
    encodeMigrationPayload(
      Array.from({ length: accounts }, (_, i) => newOtpItem({ issuer: `S${i}`, secret: Uint8Array.from({ length: 20 }, (_, j) => j + i + batchIndex) })),
      { batchSize: 3, batchIndex, batchId },
    );

  it("counts accounts per part, takes parts in any order, and starts again on another export", () => {
    clearHandover();
    addGooglePart(part(7n, 2, 2));
    addGooglePart(part(7n, 0, 1));
    addGooglePart(part(7n, 2, 2));
    expect(googleProgress()).toMatchObject({ batchId: 7n, received: [0, 2], missing: [1], complete: false });
    expect(googleAccounts()).toBe(3);
    const first = googleBatch();
    addGooglePart(part(8n, 1, 4));
    expect(googleBatch()).not.toBe(first);
    expect(googleProgress()).toMatchObject({ batchId: 8n, received: [1] });
    expect(googleAccounts()).toBe(4);
    clearHandover();
    expect(googleProgress()).toBeNull();
    expect(googleAccounts()).toBe(0);
  });
});
