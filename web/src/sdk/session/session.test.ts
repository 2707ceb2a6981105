import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { SdkError, isSdkError } from "../api/errors";
import { CryptoError, formatSecretKey, hkdf, initCrypto } from "../crypto";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import type { AccountRecord } from "../store/records";
import { MemorySecretKeyStore, type BiometricAdapter } from "./adapters";
import { Session, type UnlockDirectory } from "./session";
import { isZero, stubDeriver, stubOpener } from "./testing";

beforeAll(initCrypto);

const account = (over: Partial<AccountRecord> = {}): AccountRecord => ({
  userId: "u1",
  email: "Ana@Example.com",
  kdfVersion: 1,
  salt: "AAAAAAAAAAAAAAAAAAAAAA",
  keysVersion: 1,
  identityVersion: 1,
  pkX25519: "",
  pkEd25519: "",
  wrappedIdentity: "",
  personalVaultId: "p",
  ...over,
});

function fakeDirectory(store: IndexedDbStore): UnlockDirectory & { self: string | null } {
  const open = stubOpener();
  return {
    lock: null,
    self: null,
    async prepareUnlock() {
      const a = await store.getAccount();
      if (!a) throw new SdkError("NOT_SIGNED_IN", "No local account; sign in first");
      return { account: a };
    },
    async unlockKeys(_prepared, wrapKey) {
      return { ...open({ masterKey: null, wrapKey }), failures: [{ vaultId: "s", code: "UNKNOWN_SENDER" }] };
    },
    setSelf(userId) {
      this.self = userId;
    },
  };
}

async function setup(opts: { account?: AccountRecord | null; biometric?: BiometricAdapter; secretKeys?: MemorySecretKeyStore; store?: IndexedDbStore } = {}) {
  const store = opts.store ?? (await IndexedDbStore.open("s", new IDBFactory()));
  if (opts.account !== null) await store.putAccount(opts.account ?? account());
  const directory = fakeDirectory(store);
  const { derive, handedOut } = stubDeriver();
  const session = new Session({ store, directory, derive, biometric: opts.biometric, secretKeys: opts.secretKeys });
  await session.init();
  return { store, directory, session, handedOut };
}

describe("snapshot", () => {
  it("starts from the stored account and biometric flag, and update calls listeners only on change", async () => {
    const store = await IndexedDbStore.open("s", new IDBFactory());
    await store.setKv(KV.biometricEnabled, true);
    const { session } = await setup({ store });
    expect(session.getSnapshot()).toMatchObject({ status: "signed_out", userId: "u1", email: "Ana@Example.com", biometricEnabled: true, online: true });
    const seen = vi.fn();
    session.subscribe(seen);
    session.update({ online: true, sync: { pending: 0 } });
    expect(seen).not.toHaveBeenCalled();
    session.update({ sync: { pending: 2 } });
    expect(session.getSnapshot().sync).toEqual({ pending: 2, syncing: false, lastSyncAt: null, lastError: null });
    session.subscribe(() => {
      throw new Error("listener fault");
    });
    session.update({ online: false });
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe("password unlock", () => {
  it("opens, reports failed vaults to onUnlocked and sets the snapshot", async () => {
    const { session, directory } = await setup();
    const order: string[] = [];
    session.onUnlocking = () => order.push("unlocking");
    session.afterPasswordUnlock = (pw) => order.push(`after:${pw}`);
    session.onUnlocked = (r) => order.push(`unlocked:${r.failures.map((f) => f.vaultId).join()}`);
    await session.unlockWithPassword("right");
    expect(order).toEqual(["unlocking", "after:right", "unlocked:s"]);
    expect(session.getSnapshot()).toMatchObject({ status: "unlocked", userId: "u1", lockReason: null });
    expect(directory.self).toBe("u1");
    session.lock();
    expect(session.getSnapshot()).toMatchObject({ status: "locked", lockReason: "manual" });
  });

  it("shows unlocked while the service has not yet answered the check for keys changed elsewhere", async () => {
    const { session } = await setup();
    let answer!: () => void;
    const order: string[] = [];
    session.afterPasswordUnlock = () => new Promise<void>((resolve) => (answer = resolve));
    session.onUnlocked = () => void order.push("unlocked");
    const unlock = session.unlockWithPassword("right");
    await vi.waitFor(() => expect(session.getSnapshot().status).toBe("unlocked"));
    expect(order).toEqual([]);
    answer();
    await unlock;
    expect(order).toEqual(["unlocked"]);
  });

  it("stores the counters after every attempt, so the back-off survives a restart", async () => {
    const t = await setup();
    for (let i = 0; i < 5; i++) await t.session.unlockWithPassword("wrong").catch(() => undefined);
    expect(await t.store.getKv(KV.lockCounters)).toMatchObject({ failedPasswordAttempts: 5 });
    const again = await setup({ store: t.store, account: null });
    expect(again.session.passwordRetryAfterMs()).toBeGreaterThan(29_000);
    const err = await again.session.unlockWithPassword("right").catch((e: unknown) => e);
    expect((err as CryptoError).code).toBe("RATE_LIMITED");
  });

  it("without a local account fails with NOT_SIGNED_IN", async () => {
    const { session } = await setup({ account: null });
    const err = await session.unlockWithPassword("right").catch((e: unknown) => e);
    expect(isSdkError(err, "NOT_SIGNED_IN")).toBe(true);
  });

  it("with a Secret Key account: refuses without one, keeps a given one after success, wipes a given one on failure", async () => {
    const secretKeys = new MemorySecretKeyStore();
    const set = vi.spyOn(secretKeys, "set");
    const { session } = await setup({ account: account({ kdfVersion: 2, secretKeyVersion: 3 }), secretKeys });
    const missing = await session.unlockWithPassword("right").catch((e: unknown) => e);
    expect(isSdkError(missing, "SECRET_KEY_REQUIRED")).toBe(true);
    expect((missing as Error).message).toBe("This account needs its Secret Key on this device");

    const bytes = new Uint8Array(16).fill(0x42);
    await session.unlockWithPassword("wrong", bytes).catch(() => undefined);
    expect(isZero(bytes)).toBe(true);
    expect(set).not.toHaveBeenCalled();

    const text = formatSecretKey(new Uint8Array(16).fill(0x11));
    await session.unlockWithPassword("right", text);
    expect(set).toHaveBeenCalledWith("ana@example.com", expect.any(Uint8Array), 3);
    // The store kept its own copy; the session's copy was wiped.
    expect(isZero(set.mock.calls[0]![1])).toBe(true);
    expect((await secretKeys.get("ana@example.com"))?.secretKey).toEqual(new Uint8Array(16).fill(0x11));
    session.lock();
    await session.unlockWithPassword("right");
    expect(session.isUnlocked()).toBe(true);
  });
});

describe("wrap-key unlocks", () => {
  it("a failed prepare wipes the handed key", async () => {
    const { session } = await setup({ account: null });
    const key = new Uint8Array(32).fill(9);
    await expect(session.unlockWithPasskey(key)).rejects.toThrow("No local account");
    expect(isZero(key)).toBe(true);
  });

  it("a linked key unlocks like a password", async () => {
    const { session } = await setup();
    await session.unlockWithLinkedKey(new Uint8Array(32).fill(9));
    expect(session.getSnapshot().status).toBe("unlocked");
    expect(session.core.canUseBiometric()).toBe(true);
  });
});

describe("biometric", () => {
  function adapter(over: Partial<BiometricAdapter> = {}): BiometricAdapter & { saved: Map<string, Uint8Array> } {
    const saved = new Map<string, Uint8Array>();
    return {
      saved,
      isAvailable: () => true,
      save: async (userId, key) => void saved.set(userId, key.slice()),
      load: async (userId) => saved.get(userId)?.slice() ?? null,
      clear: async (userId) => void saved.delete(userId),
      ...over,
    };
  }

  it("enrols a copy of the wrap key, unlocks with it, and disabling clears it", async () => {
    const bio = adapter();
    const t = await setup({ biometric: bio });
    await expect(t.session.unlockWithBiometric()).rejects.toThrow("Master password required");
    await t.session.unlockWithPassword("right");
    await t.session.enableBiometric();
    expect(await t.store.getKv(KV.biometricEnabled)).toBe(true);
    expect(bio.saved.get("u1")).toEqual(new Uint8Array(32).fill(9));
    t.session.lock();
    expect(await t.session.unlockWithBiometric()).toBe(true);
    t.session.lock();
    await t.session.disableBiometric();
    expect(bio.saved.size).toBe(0);
    expect(t.session.getSnapshot().biometricEnabled).toBe(false);
  });

  it("counts a failing adapter, and nothing stored is false", async () => {
    let fail = true;
    const bio = adapter({
      load: async () => {
        if (fail) throw new Error("prompt failed");
        return null;
      },
    });
    const t = await setup({ biometric: bio });
    await t.session.unlockWithPassword("right");
    await t.session.enableBiometric();
    t.session.lock();
    for (let i = 0; i < 5; i++) await expect(t.session.unlockWithBiometric()).rejects.toThrow("prompt failed");
    expect(await t.store.getKv(KV.lockCounters)).toMatchObject({ failedBiometricAttempts: 5 });
    await expect(t.session.unlockWithBiometric()).rejects.toThrow("Master password required");
    await t.session.unlockWithPassword("right");
    t.session.lock();
    fail = false;
    expect(await t.session.unlockWithBiometric()).toBe(false);
  });

  it("enrolment needs an authenticator", async () => {
    const t = await setup({ biometric: adapter({ isAvailable: () => false }) });
    await t.session.unlockWithPassword("right");
    const err = await t.session.enableBiometric().catch((e: unknown) => e);
    expect(isSdkError(err, "BIOMETRIC_UNAVAILABLE")).toBe(true);
    expect((err as Error).message).toBe("No platform authenticator");
  });
});

describe("other operations", () => {
  it.each([
    ["a", true],
    ["codes-space-1", true],
    ["a".repeat(64), true],
    ["-a", false],
    ["A", false],
    ["a".repeat(65), false],
    ["", false],
  ])("deriveLocalKey(%j) accepted: %s", async (label, ok) => {
    const { session } = await setup();
    await session.unlockWithPassword("right");
    if (ok) {
      expect(session.deriveLocalKey(label)).toEqual(hkdf(new Uint8Array(32).fill(9), "tavimoro/v1/session/local/" + label, new Uint8Array(0), 32));
    } else {
      expect(() => session.deriveLocalKey(label)).toThrow("Invalid local key label");
    }
  });

  it("signedOut locks with 'revoked' for a revoked device and clears the user", async () => {
    const { session, directory } = await setup();
    await session.unlockWithPassword("right");
    const reasons: string[] = [];
    session.onLocked = (r) => void reasons.push(r);
    session.signedOut("device_revoked");
    expect(reasons).toEqual(["revoked"]);
    expect(directory.self).toBeNull();
    expect(session.getSnapshot()).toMatchObject({ status: "signed_out", signedOutReason: "device_revoked", userId: null, email: null, alerts: 0 });
    session.markLocked("u1", "ana@example.com");
    expect(session.getSnapshot().status).toBe("locked");
  });

  it("unlock from another device is unavailable until wired", async () => {
    const { session } = await setup();
    const err = await session.requestUnlockFromDevice().catch((e: unknown) => e);
    expect(isSdkError(err, "UNLOCK_FROM_DEVICE_UNAVAILABLE")).toBe(true);
    session.unlockFromDevice = async () => "asked";
    expect(await session.requestUnlockFromDevice()).toBe("asked");
  });
});

describe("memory Secret Key store", () => {
  it("hands out copies and wipes a deleted key", async () => {
    const s = new MemorySecretKeyStore();
    const key = new Uint8Array(16).fill(1);
    await s.set(" Ana@Example.COM ", key, 1);
    const got = (await s.get("ana@example.com"))!;
    got.secretKey.fill(0);
    const again = (await s.get("ana@example.com"))!;
    expect(again.secretKey).toEqual(key);
    await s.delete("ana@example.com");
    expect(await s.get("ana@example.com")).toBeNull();
  });
});
