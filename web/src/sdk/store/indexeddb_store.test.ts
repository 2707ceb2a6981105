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

  it("brings a store of the first version forward: every item kept, those awaiting a check indexed", async () => {
    const factory = new IDBFactory();
    // The first version's layout, written as that version wrote it.
    const old = await new Promise<IDBDatabase>((resolve, reject) => {
      const req = factory.open("old-db", 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        db.createObjectStore("meta");
        db.createObjectStore("vaults", { keyPath: "vaultId" });
        db.createObjectStore("items", { keyPath: ["vaultId", "itemId"] }).createIndex("byVault", "vaultId");
        db.createObjectStore("outbox", { keyPath: "id" }).createIndex("byVault", "vaultId");
        for (const name of ["conflicts", "alerts"]) db.createObjectStore(name, { keyPath: "id" });
        db.createObjectStore("identities", { keyPath: "userId" });
        db.createObjectStore("kv");
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    const items = [
      { vaultId: "v", itemId: "a", version: 1, blob: "x", verified: true, unsupported: false, previous: null },
      { vaultId: "v", itemId: "b", version: 2, blob: "y", verified: false, unsupported: false, previous: { version: 1 } },
      { vaultId: "v", itemId: "c", version: 1, blob: "z", verified: true, unsupported: true, previous: null },
      { vaultId: "w", itemId: "d", version: 1, blob: "q", verified: true, unsupported: false, previous: null },
    ];
    await new Promise<void>((resolve, reject) => {
      const tx = old.transaction(["items", "kv"], "readwrite");
      for (const i of items) tx.objectStore("items").put(i);
      tx.objectStore("kv").put("d1", "deviceId");
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
    old.close();

    const store = await IndexedDbStore.open("old-db", factory);
    expect(await store.listItems("v")).toEqual(items.slice(0, 3));
    expect(await store.listItems("w")).toEqual(items.slice(3));
    expect(await store.getKv("deviceId")).toBe("d1");
    expect((await store.listItemsAwaitingCheck("v")).map((i) => i.itemId)).toEqual(["b", "c"]);
    expect(await store.listItemsAwaitingCheck("w")).toEqual([]);
    store.close();
    // Opening again changes nothing.
    const again = await IndexedDbStore.open("old-db", factory);
    expect((await again.listItemsAwaitingCheck("v")).map((i) => i.itemId)).toEqual(["b", "c"]);
    again.close();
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
