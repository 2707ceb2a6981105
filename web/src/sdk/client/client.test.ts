import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import sodium from "libsodium-wrappers-sumo";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { isApiError, isSdkError } from "../api/errors";
import type { TokenSet } from "../api/api_client";
import { CryptoError, newRandomKey } from "../crypto";
import { ManualScheduler } from "../session/testing";
import { personalListed, type Member } from "../store/directory_fixture";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import type { AccountRecord, VaultRecord } from "../store/records";
import { MemoryTokens, PASSWORD, registerAccount } from "../sync/fixture";
import { createClient, type Client } from "./client";

const EMAIL = "ana@example.com";

let service: TestService;
let self: Member;
let account: AccountRecord;
let personal: VaultRecord;
let personalKey: Uint8Array;
let tokens: TokenSet;

// One real account on the local service for the whole file: registering costs an Argon2id run.
beforeAll(async () => {
  service = await startTestService();
  ({ self, account, personal, personalKey, tokens } = await registerAccount(service, EMAIL));
});

afterAll(async () => {
  await service?.close();
});

let dbs = 0;
/** A device that signed in before: account, personal vault and tokens stored. */
async function signedInClient(extra: { counters?: unknown; session?: { idleTimeoutMs?: number; passwordReauthDays?: number } } = {}) {
  const store = await IndexedDbStore.open(`client-${dbs++}`, new IDBFactory());
  await store.putAccount(account);
  await store.putVault(personal);
  await store.setKv(KV.deviceId, "device-1");
  if (extra.counters) await store.setKv(KV.lockCounters, extra.counters);
  const tokenStore = new MemoryTokens();
  tokenStore.tokens = { ...tokens };
  const scheduler = new ManualScheduler();
  const at = Date.now();
  const client = await createClient({
    baseUrl: service.url,
    clientKind: "desktop",
    device: { name: "Test desktop", platform: "windows" },
    session: extra.session,
    adapters: { localStore: store, tokenStore, scheduler, now: () => at },
  });
  return { client, store, tokenStore, scheduler };
}

const nextEvent = (client: Client, name: string) => new Promise<unknown>((resolve) => client.events.on(name, resolve));

describe("a signed-in client", () => {
  it("starts locked, opens the personal vault with the password, and lock wipes every key", async () => {
    const { client } = await signedInClient();
    expect(client.session.getSnapshot()).toMatchObject({ status: "locked", userId: self.userId, email: EMAIL });
    await client.session.unlockWithPassword(PASSWORD);
    expect(client.session.getSnapshot().status).toBe("unlocked");
    const core = client.session.core;
    const held = [core.getWrapKey(), core.getMasterKey()!, core.getVaultKey(personal.vaultId, 1)!, core.getIdentity().x25519SecretKey, core.getIdentity().ed25519SecretKey];
    expect(held[2]).toEqual(personalKey);
    const wiped = vi.spyOn(sodium, "memzero");
    try {
      await client.lockAll();
      const zeroed = new Set(wiped.mock.calls.map((c) => c[0]));
      for (const buffer of held) {
        expect(zeroed.has(buffer)).toBe(true);
        expect(buffer.every((b) => b === 0)).toBe(true);
      }
    } finally {
      wiped.mockRestore();
    }
    expect(client.session.getSnapshot()).toMatchObject({ status: "locked", lockReason: "manual" });
    expect(() => core.getWrapKey()).toThrow("session is locked");
  });

  it("a wrong password counts towards the back-off and the wait survives in the store", async () => {
    // Four failures from an earlier run: the fifth sets the first wait.
    const { client, store } = await signedInClient({ counters: { failedPasswordAttempts: 4, failedBiometricAttempts: 0, lastPasswordUnlockAt: null, nextPasswordAttemptAt: 0 } });
    const err = await client.session.unlockWithPassword("not the password").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CryptoError);
    expect((err as CryptoError).code).toBe("WRONG_PASSWORD");
    expect(client.session.passwordRetryAfterMs()).toBe(30_000);
    expect(await store.getKv(KV.lockCounters)).toMatchObject({ failedPasswordAttempts: 5 });
    const again = await client.session.unlockWithPassword(PASSWORD).catch((e: unknown) => e);
    expect((again as CryptoError).code).toBe("RATE_LIMITED");
    expect(client.session.getSnapshot().status).toBe("locked");
  });

  it("the session options reach the session: the idle time-out locks with 'idle'", async () => {
    const { client, scheduler } = await signedInClient({ session: { idleTimeoutMs: 60_000 } });
    await client.session.unlockWithPassword(PASSWORD);
    expect([...scheduler.pending.values()].map((p) => p.ms)).toEqual([60_000]);
    scheduler.fireAll();
    expect(client.session.getSnapshot()).toMatchObject({ status: "locked", lockReason: "idle" });
    await expect(signedInClient({ session: { passwordReauthDays: 45 } })).rejects.toThrow("passwordReauthDays must be 1..30");
  });

  it("a personal vault key that does not open fails the unlock", async () => {
    const { client, store } = await signedInClient();
    await store.putVault({ ...personal, wrappedVaultKey: personalListed(self, newRandomKey(), personal.vaultId).wrappedVaultKey });
    await expect(client.session.unlockWithPassword(PASSWORD)).rejects.toThrow();
    expect(client.session.getSnapshot().status).toBe("locked");
    expect(client.session.isUnlocked()).toBe(false);
  });

  it("a 401 DEVICE_REVOKED wipes the device and signs out with device_revoked", async () => {
    const { client, store, tokenStore } = await signedInClient();
    await service.fail({ path: "/v1/account", method: "GET", status: 401, code: "DEVICE_REVOKED", message: "Device revoked" });
    const signedOut = nextEvent(client, "signedOut");
    const err = await client.api.getAccount().catch((e: unknown) => e);
    expect(isApiError(err, "DEVICE_REVOKED")).toBe(true);
    expect(await signedOut).toEqual({ reason: "device_revoked" });
    expect(client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "device_revoked", userId: null });
    expect(tokenStore.tokens).toBeNull();
    expect([await store.getAccount(), await store.listVaults(), await store.getKv(KV.deviceId)]).toEqual([null, [], null]);
    expect(client.wiring.deviceId()).toBeNull();
  });

  it.each([
    ["other_account", "device-1", null],
    ["logout", null, { reason: "logout" }],
    ["account_deleted", null, { reason: "account_deleted" }],
  ] as const)("a local wipe for %s clears the data; the device id kept: %s", async (reason, keptId, event) => {
    const { client, store } = await signedInClient();
    const seen: unknown[] = [];
    client.events.on("signedOut", (p) => seen.push(p));
    await store.putItems([{ vaultId: personal.vaultId, itemId: "i" }]);
    await client.wiring.wipeLocal(reason);
    expect([await store.getAccount(), await store.listVaults(), await store.listItems(personal.vaultId)]).toEqual([null, [], []]);
    expect(await store.getKv(KV.deviceId)).toBe(keptId);
    expect(client.wiring.deviceId()).toBe(keptId);
    expect(seen).toEqual(event ? [event] : []);
  });
});

describe("assembly", () => {
  it("a device without an account starts signed out and draws its id only when needed", async () => {
    const store = await IndexedDbStore.open(`client-${dbs++}`, new IDBFactory());
    const client = await createClient({
      baseUrl: service.url,
      clientKind: "desktop",
      device: { name: "d", platform: "windows" },
      adapters: { localStore: store, tokenStore: new MemoryTokens() },
    });
    expect(client.session.getSnapshot().status).toBe("signed_out");
    expect(client.wiring.deviceId()).toBeNull();
    const id = await client.wiring.ensureDeviceId();
    expect(id).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(await client.wiring.ensureDeviceId()).toBe(id);
    expect(await store.getKv(KV.deviceId)).toBe(id);
    expect(client.clipboard).toBeNull();
    client.dispose();
  });

  it("services that come later say they are not available yet", async () => {
    const { client } = await signedInClient();
    for (const get of [() => client.vaults, () => client.passwords, () => client.showSecretKeyQr]) {
      let err: unknown;
      try {
        get();
      } catch (e) {
        err = e;
      }
      expect(isSdkError(err, "NOT_AVAILABLE")).toBe(true);
    }
    expect(() => client.sync).toThrow("sync is not available yet");
    client.wiring.slots.fill("sync", { stop: vi.fn() });
    expect(client.sync).toBeTruthy();
  });

  it("alerts are stored, counted in the snapshot, announced, and acknowledged", async () => {
    const { client } = await signedInClient();
    const announced = nextEvent(client, "alert");
    const alert = await client.wiring.raiseAlert({ kind: "vault_missing", vaultId: "v", itemId: null, detail: "x" });
    expect(await announced).toEqual(alert);
    expect(alert.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(client.session.getSnapshot().alerts).toBe(1);
    await client.acknowledgeAlert(alert.id);
    expect(client.session.getSnapshot().alerts).toBe(0);
    expect(await client.alerts()).toEqual([]);
  });

  it("a stale travel state refreshes the vault list and passes the error on", async () => {
    const { client } = await signedInClient();
    const refresh = vi.spyOn(client.wiring.directory, "refresh").mockResolvedValue({ vaults: [], removed: [], installed: [] });
    const { ApiError } = await import("../api/errors");
    const stale = new ApiError(409, "TRAVEL_MODE_STALE", "Travel mode changed");
    await expect(client.wiring.handleTravelStale(stale)).rejects.toBe(stale);
    expect(refresh).toHaveBeenCalledTimes(1);
    await expect(client.wiring.handleTravelStale(new Error("other"))).rejects.toThrow("other");
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});
