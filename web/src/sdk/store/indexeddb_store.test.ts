import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { isSdkError } from "../api/errors";
import { IndexedDbStore } from "./indexeddb_store";
import { STORE_CASES } from "./store_suite";

describe("IndexedDbStore over fake-indexeddb", () => {
  it.each(STORE_CASES.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const factory = new IDBFactory();
    await c.run(() => IndexedDbStore.open("test-db", factory));
  });

  it("refuses to open without IndexedDB", async () => {
    const saved = globalThis.indexedDB;
    Reflect.deleteProperty(globalThis, "indexedDB");
    const err = await IndexedDbStore.open("x").catch((e: unknown) => e);
    globalThis.indexedDB = saved;
    expect(isSdkError(err)).toBe(true);
    expect((err as Error).message).toBe("IndexedDB is not available");
  });

  it("keeps databases of different names apart", async () => {
    const factory = new IDBFactory();
    const a = await IndexedDbStore.open("morvalen-desktop", factory);
    const b = await IndexedDbStore.open("tavimoro-sdk", factory);
    await a.setKv("deviceId", "d1");
    expect(await b.getKv("deviceId")).toBeNull();
    a.close();
    b.close();
  });
});
