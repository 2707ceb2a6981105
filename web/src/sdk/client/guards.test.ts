import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { ManualScheduler } from "../session/testing";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import { ClipboardGuard } from "./clipboard_guard";
import { EventEmitter } from "./events";
import { FINGERPRINT_MEMO_LIMIT, FingerprintMemo } from "./fingerprint_memo";

function clipboard(readable: "yes" | "no" | "fails" = "yes") {
  const board = { text: "", writes: [] as string[] };
  const adapter = {
    writeText: (t: string) => {
      board.text = t;
      board.writes.push(t);
    },
    ...(readable === "no"
      ? {}
      : {
          readText: () => {
            if (readable === "fails") throw new Error("denied");
            return board.text;
          },
        }),
  };
  return { board, adapter };
}

describe("clipboard guard", () => {
  it("clears its own copy when the timer fires, with the default delay of 30 s", async () => {
    const { board, adapter } = clipboard();
    const s = new ManualScheduler();
    const guard = new ClipboardGuard(adapter, s);
    await guard.copy("123456");
    expect([...s.pending.values()].map((p) => p.ms)).toEqual([30_000]);
    s.fireAll();
    await new Promise((r) => setTimeout(r, 0));
    expect(board.text).toBe("");
  });

  it("leaves the clipboard alone when the user copied something else meanwhile", async () => {
    const { board, adapter } = clipboard();
    const guard = new ClipboardGuard(adapter, new ManualScheduler());
    await guard.copy("123456");
    board.text = "my own note";
    await guard.clearNow();
    expect(board.text).toBe("my own note");
  });

  it.each([
    ["cannot read", "no"],
    ["fails to read", "fails"],
  ] as const)("clears when the adapter %s", async (_name, readable) => {
    const { board, adapter } = clipboard(readable);
    const guard = new ClipboardGuard(adapter, new ManualScheduler());
    await guard.copy("123456");
    board.text = "123456";
    await guard.clearNow();
    expect(board.text).toBe("");
  });

  it("a newer copy replaces the remembered text and the timer", async () => {
    const { board, adapter } = clipboard();
    const s = new ManualScheduler();
    const guard = new ClipboardGuard(adapter, s);
    await guard.copy("111111", { clearAfterMs: 5000 });
    await guard.copy("222222", { clearAfterMs: 10_000 });
    expect([...s.pending.values()].map((p) => p.ms)).toEqual([10_000]);
    await guard.clearNow();
    expect(board.text).toBe("");
    await guard.clearNow();
    expect(board.writes).toEqual(["111111", "222222", ""]);
  });
});

describe("event bus", () => {
  it("calls listeners in order, ignores their failures and unsubscribes", () => {
    const bus = new EventEmitter();
    const seen: string[] = [];
    bus.on("alert", () => seen.push("a"));
    bus.on("alert", () => {
      throw new Error("listener fault");
    });
    const off = bus.on<{ n: number }>("alert", (p) => seen.push(`c${p.n}`));
    bus.on("other", () => seen.push("x"));
    bus.emit("alert", { n: 1 });
    off();
    bus.emit("alert", { n: 2 });
    expect(seen).toEqual(["a", "c1", "a"]);
  });
});

describe("fingerprint memo", () => {
  it("keeps the newest 512 entries and writes once, 500 ms after the last addition", async () => {
    const store = await IndexedDbStore.open("memo", new IDBFactory());
    const s = new ManualScheduler();
    const memo = new FingerprintMemo(store, s);
    await memo.load();
    for (let i = 0; i < FINGERPRINT_MEMO_LIMIT + 10; i++) memo.add(`k${i}`, `d${i}`);
    expect(memo.size).toBe(FINGERPRINT_MEMO_LIMIT);
    expect(memo.get("k9")).toBeUndefined();
    expect(memo.get("k10")).toBe("d10");
    expect([...s.pending.values()].map((p) => p.ms)).toEqual([500]);
    await memo.flush();
    const again = new FingerprintMemo(store, s);
    await again.load();
    expect(again.size).toBe(FINGERPRINT_MEMO_LIMIT);
    expect(Object.keys((await store.getKv<Record<string, string>>(KV.fingerprintMemo))!)).toHaveLength(FINGERPRINT_MEMO_LIMIT);
  });
});
