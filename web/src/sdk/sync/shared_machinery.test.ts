import { describe, expect, it } from "vitest";
import { batchStatusCode, cutBatches, inFlight } from "./batches";
import { listedPage, pagesSince } from "./pages";
import { judgeReceived } from "./received";

const sig = (s: string) => ({ v: 1, authorId: "u1", identityVersion: 1, signedAt: "2026-01-01T00:00:00.000Z", reason: "write", sig: s });

describe("a listed record against what was seen", () => {
  const held = { version: 3, blob: "AAA", sig: sig("x") };
  it.each([
    ["below the highest version seen", held, 5, { version: 4, blob: "BBB" }, { kind: "rollback", detail: "version 4 < 5" }],
    ["below the held version", held, 3, { version: 2, blob: "BBB" }, { kind: "rollback", detail: "version 2 < 3" }],
    ["the held version, another envelope", held, 3, { version: 3, blob: "BBB", sig: sig("x") }, { kind: "equivocation", detail: "version 3" }],
    ["the held version, another signature", held, 3, { version: 3, blob: "AAA", sig: sig("y") }, { kind: "equivocation", detail: "signature of version 3" }],
    ["the held version, its signature stripped", held, 3, { version: 3, blob: "AAA" }, { kind: "same" }],
    ["the held version signed now", { version: 3, blob: "AAA" }, 3, { version: 3, blob: "AAA", sig: sig("x") }, { kind: "signature" }],
    ["the held version unchanged", held, 3, { version: 3, blob: "AAA", sig: sig("x") }, { kind: "same" }],
    ["a newer version", held, 3, { version: 4, blob: "BBB" }, { kind: "newer" }],
    ["a record never held", null, 0, { version: 1, blob: "BBB" }, { kind: "newer" }],
    ["a forgotten record below what was seen", null, 7, { version: 2, blob: "BBB" }, { kind: "rollback", detail: "version 2 < 7" }],
  ] as const)("%s", (_, known, maxSeen, item, want) => {
    expect(judgeReceived(known, maxSeen, { itemId: "i", ...item })).toEqual(want);
  });
});

describe("batches", () => {
  it("are 25 writes, or 10 once any write carries an audit label", () => {
    const plain: { i: number; auditLabel?: string }[] = Array.from({ length: 60 }, (_, i) => ({ i }));
    expect(cutBatches(plain).map((b) => b.length)).toEqual([25, 25, 10]);
    const labelled = plain.map((w, i) => (i === 59 ? { ...w, auditLabel: "L" } : w));
    expect(cutBatches(labelled).map((b) => b.length)).toEqual([10, 10, 10, 10, 10, 10]);
    expect(cutBatches([])).toEqual([]);
  });

  it("run at most the limit at once, in order, with their results in task order", async () => {
    let running = 0;
    let peak = 0;
    const started: number[] = [];
    const out = await inFlight([50, 10, 30, 5, 20, 1, 1], 3, async (ms, i) => {
      started.push(i);
      peak = Math.max(peak, ++running);
      await new Promise((r) => setTimeout(r, ms));
      running--;
      return i * 2;
    });
    expect(peak).toBe(3);
    expect(started).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(out).toEqual([0, 2, 4, 6, 8, 10, 12]);
  });

  it.each([
    ["conflict", undefined, "VERSION_CONFLICT"],
    ["epoch_stale", undefined, "KEY_EPOCH_STALE"],
    ["purpose_mismatch", "X", "UNSUPPORTED_ITEM"],
    ["limit_reached", undefined, "LIMIT_REACHED"],
    ["folder_limit_reached", undefined, "FOLDER_LIMIT_REACHED"],
    ["invalid", "VALIDATION_ERROR", "VALIDATION_ERROR"],
    ["refused", undefined, "REFUSED"],
  ])("status %s (code %s) is %s", (status, code, want) => {
    expect(batchStatusCode(status, code)).toBe(want);
  });
});

describe("pages", () => {
  const item = { itemId: "a", version: 1, seq: 1, keyEpoch: 1, deleted: false, blob: "AAAA" };
  it.each([
    ["not an object", "nope"],
    ["no items", { hasMore: false }],
    ["no hasMore", { items: [] }],
    ["a cursor that is not text", { items: [], hasMore: false, nextCursor: 5 }],
    ["an item without an id", { items: [{ ...item, itemId: "" }], hasMore: false }],
    ["a version of 0", { items: [{ ...item, version: 0 }], hasMore: false }],
    ["a blob that is not text", { items: [{ ...item, blob: 1 }], hasMore: false }],
    ["deleted that is not a flag", { items: [{ ...item, deleted: "no" }], hasMore: false }],
    ["a negative seq", { items: [{ ...item, seq: -1 }], hasMore: false }],
  ])("a page with %s is a NETWORK failure", (_, raw) => {
    expect(() => listedPage(raw)).toThrow(expect.objectContaining({ code: "NETWORK" }));
  });

  it("follow the cursor until the service says there is no more, keeping the last cursor given", async () => {
    const answers: Record<string, unknown> = {
      start: { items: [item], nextCursor: "c1", hasMore: true },
      c1: { items: [], nextCursor: null, hasMore: true },
    };
    const asked: (string | null)[] = [];
    let second = false;
    const seen: (string | null)[] = [];
    for await (const { page, cursor } of pagesSince(async (c) => {
      asked.push(c);
      if (c === "c1" && second) return { items: [{ ...item, seq: undefined, keyEpoch: undefined }], nextCursor: "c2", hasMore: false };
      if (c === "c1") second = true;
      return answers[c ?? "start"];
    }, null)) {
      seen.push(cursor);
      if (page.items[0]) expect(page.items[0]).toMatchObject({ seq: expect.any(Number), keyEpoch: expect.any(Number) });
    }
    expect(asked).toEqual([null, "c1", "c1"]);
    expect(seen).toEqual(["c1", "c1", "c2"]);
  });
});
