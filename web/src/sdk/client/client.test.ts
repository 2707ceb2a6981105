import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { watchWipes } from "../crypto/fixtures/heap_probe";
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
import { AccountService } from "../account/account_service";
import { newOtpItem } from "../codes/otp_item";
import { totpCode } from "../codes/otp_codes";
import { keptOtpKeys } from "../codes/otp_hmac";
import { encodeOtpRecord } from "../codes/otp_record";
import { CodesVaultService } from "../codes/vault_service";
import { SyncFacade } from "../sync/facade";
import { MemoryTokens, PASSWORD, device, registerAccount, type TestAccount } from "../sync/fixture";
import type { StoredConflict } from "../sync/types";
import { DeviceApprovalService, DeviceService, DeviceSetupService } from "../devices";
import { createClient, type Client } from "./client";
import { SLOT_NAMES, Slots } from "./slots";
import { AuditChainVerifier } from "../audit/chain";
import { AuditLabelService } from "../audit/labels";
import { AuditSignatureVerifier } from "../audit/signatures";
import { AuditSigner } from "../audit/signer";
import { PasswordsSpace } from "../passwords/space";
import { TravelModeService } from "../recovery/travel_mode";
import { FamilyService, TeamService } from "../orgs";

const EMAIL = "ana@example.com";

let service: TestService;
let self: Member;
let account: AccountRecord;
let personal: VaultRecord;
let personalKey: Uint8Array;
let tokens: TokenSet;
let acct: TestAccount;

// One real account on the local service for the whole file: registering costs an Argon2id run.
beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service, EMAIL);
  ({ self, account, personal, personalKey, tokens } = acct);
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

const SECRET = new TextEncoder().encode("12345678901234567890");
function code(issuer: string, updatedAt: string, deviceId: string) {
  const item = newOtpItem({ issuer, account: "ana", secret: SECRET, updatedAt, createdAt: updatedAt });
  return { ...encodeOtpRecord(item), updatedAt, updatedByDevice: deviceId };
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
    // A code shown while unlocked keeps its secret's HMAC states, which go with the lock.
    totpCode(newRandomKey().subarray(0, 20), 1_700_000_000);
    expect(keptOtpKeys()).toBeGreaterThan(0);
    const wipes = watchWipes();
    try {
      await client.lockAll();
      for (const buffer of held) {
        expect(wipes.wiped(buffer)).toBe(true);
        expect(buffer.every((b) => b === 0)).toBe(true);
      }
    } finally {
      wipes.restore();
    }
    expect(keptOtpKeys()).toBe(0);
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

  it("with a listing whose personal vault key was tampered, five right passwords give the directory's error and no back-off", async () => {
    const own = await registerAccount(service);
    const d = await device(service, own);
    const vaultId = own.personal.vaultId;
    await service.control("POST", `/__control/vaults/${vaultId}/listing`, { mode: "tampered_key" });
    try {
      await d.sync.syncNow();
      d.client.session.lock("manual");
      for (let i = 0; i < 5; i++) {
        const err = await d.client.session.unlockWithPassword(PASSWORD).catch((e: unknown) => e);
        expect(isSdkError(err, "VAULT_KEY_INVALID")).toBe(true);
      }
      expect(d.client.session.passwordRetryAfterMs()).toBe(0);
      expect(d.client.session.core.getCounters()).toMatchObject({ failedPasswordAttempts: 0, nextPasswordAttemptAt: 0 });
      // A wrong password still counts: the identity's open is what proves the password.
      expect(await d.client.session.unlockWithPassword("not the password").catch((e: unknown) => (e as CryptoError).code)).toBe("WRONG_PASSWORD");
      expect(d.client.session.core.getCounters().failedPasswordAttempts).toBe(1);
    } finally {
      await service.control("POST", `/__control/vaults/${vaultId}/listing`, { mode: null });
    }
    await d.client.wiring.directory.refresh();
    await d.client.session.unlockWithPassword(PASSWORD);
    expect(d.client.session.getSnapshot().status).toBe("unlocked");
    d.client.dispose();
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

  it("a 401 DEVICE_REVOKED wipes the device, locks as revoked and signs out with device_revoked", async () => {
    const { client, store, tokenStore } = await signedInClient();
    await client.session.unlockWithPassword(PASSWORD);
    const locks: unknown[] = [];
    client.session.core.onChange((c) => locks.push(c));
    await service.fail({ path: "/v1/account", method: "GET", status: 401, code: "DEVICE_REVOKED", message: "Device revoked" });
    const signedOut = nextEvent(client, "signedOut");
    const err = await client.api.getAccount().catch((e: unknown) => e);
    expect(isApiError(err, "DEVICE_REVOKED")).toBe(true);
    expect(await signedOut).toEqual({ reason: "device_revoked" });
    expect(client.session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "device_revoked", userId: null });
    expect(tokenStore.tokens).toBeNull();
    expect([await store.getAccount(), await store.listVaults(), await store.getKv(KV.deviceId)]).toEqual([null, [], null]);
    expect(client.wiring.deviceId()).toBeNull();
    expect(locks).toEqual([{ state: "locked", reason: "revoked" }]);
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

  it("the account, sync, codes, passwords, device and organisation services are built in; the ones that come later say they are not available yet", async () => {
    const { client } = await signedInClient();
    expect(client.account).toBeInstanceOf(AccountService);
    expect(client.sync).toBeInstanceOf(SyncFacade);
    expect(client.vaults).toBeInstanceOf(CodesVaultService);
    expect(client.devices).toBeInstanceOf(DeviceService);
    expect(client.deviceApprovals).toBeInstanceOf(DeviceApprovalService);
    expect(client.deviceSetup).toBeInstanceOf(DeviceSetupService);
    expect(typeof client.showSecretKeyQr).toBe("function");
    expect(client.wiring.slots.peek("sync")).toBe(client.sync);
    expect(client.passwords).toBeInstanceOf(PasswordsSpace);
    expect(client.family).toBeInstanceOf(FamilyService);
    expect(client.teams).toBeInstanceOf(TeamService);
    expect(client.travel).toBeInstanceOf(TravelModeService);
    expect(typeof client.configureRecovery).toBe("function");
    expect(client.auditChain).toBeInstanceOf(AuditChainVerifier);
    expect(client.auditSigner).toBeInstanceOf(AuditSigner);
    expect(client.auditSignatures).toBeInstanceOf(AuditSignatureVerifier);
    expect(client.auditLabels).toBeInstanceOf(AuditLabelService);
    // Every slot is filled now; a slot nothing filled still answers plainly that it is not there yet.
    for (const name of SLOT_NAMES) expect(client.wiring.slots.peek(name), name).not.toBeNull();
    let err: unknown;
    try {
      new Slots().get("auditChain");
    } catch (e) {
      err = e;
    }
    expect(isSdkError(err, "NOT_AVAILABLE")).toBe(true);
    expect((err as Error).message).toBe("auditChain is not available yet");
    client.dispose();
  });

  it("what the sync engine changes is told on the client bus", async () => {
    const a = await device(service, acct, { deviceId: "dev-a" });
    const b = await device(service, acct, { deviceId: "dev-b" });
    const vaultId = acct.personal.vaultId;
    const seen: [string, unknown][] = [];
    for (const name of ["itemsChanged", "vaultsChanged", "conflict", "writeRejected"]) a.client.events.on(name, (p) => seen.push([name, p]));

    const ref = await a.client.vaults.createItem(vaultId, { issuer: "Bus", secret: SECRET });
    await a.sync.flush();
    expect(seen).toContainEqual(["itemsChanged", { vaultId }]);

    await b.sync.pullVault(vaultId);
    await b.sync.engine.enqueue(vaultId, ref.itemId, code("remote", "2030-01-01T00:00:00.000Z", "dev-b"));
    await b.sync.flush();
    await a.sync.engine.enqueue(vaultId, ref.itemId, code("local", "2029-01-01T00:00:00.000Z", "dev-a"));
    await a.sync.flush();
    expect(seen.filter(([n]) => n === "conflict").map(([, p]) => (p as StoredConflict).itemId)).toEqual([ref.itemId]);

    await service.control("POST", `/__control/vaults/${vaultId}/reject`, { status: "limit_reached" });
    try {
      await a.client.vaults.createItem(vaultId, { issuer: "Over", secret: SECRET });
      await a.sync.flush();
    } finally {
      await service.control("POST", `/__control/vaults/${vaultId}/reject`, {});
    }
    expect(seen.filter(([n]) => n === "writeRejected").map(([, p]) => (p as { code: string }).code)).toEqual(["LIMIT_REACHED"]);

    const team = await acct.addVault();
    await a.sync.syncNow();
    await a.client.api.request("DELETE", `/v1/vaults/${encodeURIComponent(team.vaultId)}`, { body: { confirm: team.vaultId } });
    await a.sync.syncNow();
    expect(seen).toContainEqual(["vaultsChanged", { removed: [team.vaultId] }]);

    // A vault made or renamed on this device is told too, before any sync brings it back.
    const made = await a.client.vaults.createSharedVault({ name: "Local", type: "team", orgId: "org-local" });
    expect(seen).toContainEqual(["vaultsChanged", { added: [made] }]);
    await a.client.vaults.renameVault(made, "Renombrada");
    expect(seen).toContainEqual(["vaultsChanged", { changed: [made] }]);
    a.client.dispose();
    b.client.dispose();
  });

  it.each([
    ["with sync stopped, a write that waits for its retry goes out at once", false],
    ["with sync running, the unlock pulls what changed meanwhile and sends what waits", true],
  ])("after an unlock: %s", async (_name, running) => {
    const vaultId = acct.personal.vaultId;
    const other = await device(service, acct);
    const d = await device(service, acct);
    if (running) d.sync.start();
    await vi.waitFor(async () => expect(d.client.session.getSnapshot().sync.syncing).toBe(false));
    d.net.offline = true;
    await d.sync.engine.enqueue(vaultId, "waiting", code("Waiting", "2030-01-01T00:00:00.000Z", "d"));
    await d.sync.flush();
    expect(await d.store.listOutbox()).toMatchObject([{ itemId: "waiting", attempts: 1 }]);
    d.client.session.lock("manual");
    d.net.offline = false;
    await other.sync.engine.enqueue(vaultId, "elsewhere", code("Elsewhere", "2030-01-01T00:00:00.000Z", "d"));
    await other.sync.flush();

    const listed = await service.hits("GET /v1/vaults");
    await d.client.session.unlockWithPassword(PASSWORD);
    await vi.waitFor(async () => expect(await d.store.listOutbox()).toEqual([]));
    await vi.waitFor(async () => expect(d.client.session.getSnapshot().sync.syncing).toBe(false));
    expect(((await service.hits("GET /v1/vaults")) - listed) > 0).toBe(running);
    expect((await d.store.getItem(vaultId, "elsewhere")) !== null).toBe(running);
    d.sync.stop();
    d.client.dispose();
    other.client.dispose();
  });

  it("a stop and a start while a sync pass runs leave one poll timer", async () => {
    const { client, scheduler } = await signedInClient();
    await client.session.unlockWithPassword(PASSWORD);
    client.sync.start();
    client.sync.stop();
    client.sync.start();
    await vi.waitFor(() => expect(client.session.getSnapshot().sync.syncing).toBe(false));
    await vi.waitFor(() => expect([...scheduler.pending.values()].filter((t) => t.ms === 60_000)).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 50));
    expect([...scheduler.pending.values()].filter((t) => t.ms === 60_000)).toHaveLength(1);
    client.sync.stop();
    expect([...scheduler.pending.values()].filter((t) => t.ms === 60_000)).toHaveLength(0);
    client.dispose();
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
