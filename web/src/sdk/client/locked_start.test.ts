import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import { MemoryTokens, PASSWORD, registerAccount, type TestAccount } from "../sync/fixture";

// The crypto library's state is per module instance: each case takes the client and the library
// fresh, as a page that has just started does.
let service: TestService;
let acct: TestAccount;

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service, "lu@example.com");
});

afterAll(async () => {
  await service?.close();
});

let dbs = 0;
async function start(stored: boolean) {
  vi.resetModules();
  const { createClient } = await import("./client");
  const crypto = await import("../crypto/sodium");
  const store = await IndexedDbStore.open(`locked-start-${dbs++}`, new IDBFactory());
  const tokenStore = new MemoryTokens();
  if (stored) {
    await store.putAccount(acct.account);
    await store.putVault(acct.personal);
    await store.setKv(KV.deviceId, "device-1");
    tokenStore.tokens = { ...acct.tokens };
  }
  const deferred: Array<() => void> = [];
  const client = await createClient({
    baseUrl: service.url,
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "windows" },
    adapters: { localStore: store, tokenStore, idle: (task) => deferred.push(task) },
  });
  return { client, crypto, deferred };
}

describe("the crypto library at start", () => {
  it("a start on the lock screen leaves it to the idle page, and an unlock waits for it", async () => {
    const { client, crypto, deferred } = await start(true);
    expect(client.session.getSnapshot().status).toBe("locked");
    expect(crypto.cryptoReady()).toBe(false);
    expect(() => crypto.requireSodium()).toThrow("initCrypto");
    await client.session.unlockWithPassword(PASSWORD);
    expect(client.session.getSnapshot().status).toBe("unlocked");
    expect(crypto.cryptoReady()).toBe(true);
    expect(deferred.length).toBeGreaterThan(0);
    client.dispose();
  });

  it("the idle page loads it on a locked start; a signed-out start has it before the client is handed out", async () => {
    const locked = await start(true);
    for (const task of locked.deferred) task();
    await vi.waitFor(() => expect(locked.crypto.cryptoReady()).toBe(true));
    locked.client.dispose();

    const fresh = await start(false);
    expect(fresh.client.session.getSnapshot().status).toBe("signed_out");
    expect(fresh.crypto.cryptoReady()).toBe(true);
    fresh.client.dispose();
  });
});
