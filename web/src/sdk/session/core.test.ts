import { describe, expect, it } from "vitest";
import { CryptoError } from "../crypto";
import { SessionCore, passwordBackoffMs, type CoreChange } from "./core";
import { ManualScheduler, isZero, stubDeriver, stubOpener } from "./testing";

const DAY = 86_400_000;
const salt = new Uint8Array(16);
const params = { kdfVersion: 1 };

function setup(extra: Partial<ConstructorParameters<typeof SessionCore>[0]> = {}) {
  let now = 1_000_000_000_000;
  const scheduler = new ManualScheduler();
  const { derive, handedOut } = stubDeriver();
  const core = new SessionCore({ now: () => now, scheduler, derive, ...extra });
  const changes: CoreChange[] = [];
  core.onChange((c) => changes.push(c));
  return {
    core,
    scheduler,
    handedOut,
    changes,
    advance: (ms: number) => (now += ms),
    password: (pw: string) => core.unlockWithPassword(pw, salt, params, stubOpener()),
  };
}

const codeOf = (p: Promise<unknown>) => p.then(() => "ok", (e: unknown) => (e as CryptoError).code);

describe("password back-off", () => {
  it.each([
    [4, 0],
    [5, 30_000],
    [6, 60_000],
    [7, 120_000],
    [9, 480_000],
    [10, 900_000],
    [14, 900_000],
  ])("after %i failures the wait is %i ms", async (failures, wait) => {
    const t = setup();
    for (let i = 0; i < failures; i++) {
      t.advance(t.core.passwordRetryAfterMs());
      expect(await codeOf(t.password("wrong"))).toBe("WRONG_PASSWORD");
    }
    expect(t.core.getCounters().failedPasswordAttempts).toBe(failures);
    expect(t.core.passwordRetryAfterMs()).toBe(wait);
    expect(passwordBackoffMs(failures)).toBe(wait);
  });

  it("refuses during the wait without deriving, then lets the right password in and resets", async () => {
    const t = setup();
    for (let i = 0; i < 5; i++) await codeOf(t.password("wrong"));
    t.advance(10_000);
    const derived = t.handedOut.length;
    const err = await t.password("right").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CryptoError);
    expect((err as CryptoError).code).toBe("RATE_LIMITED");
    expect((err as CryptoError).message).toBe("retry after 20000 ms");
    expect(t.handedOut.length).toBe(derived);
    t.advance(20_000);
    await t.password("right");
    expect(t.core.getCounters()).toMatchObject({ failedPasswordAttempts: 0, nextPasswordAttemptAt: 0, failedBiometricAttempts: 0 });
  });

  it("wipes the derived keys of a wrong password; other failures pass unchanged and count nothing", async () => {
    const t = setup();
    const err = await t.password("wrong").catch((e: unknown) => e);
    expect((err as CryptoError).message).toBe("wrong master password");
    expect(isZero(t.handedOut[0]!.masterKey) && isZero(t.handedOut[0]!.wrapKey)).toBe(true);
    const other = new CryptoError("PAYLOAD_MISMATCH", "x");
    await expect(
      t.core.unlockWithPassword("right", salt, params, () => {
        throw other;
      }),
    ).rejects.toBe(other);
    expect(isZero(t.handedOut[1]!.wrapKey)).toBe(true);
    expect(t.core.getCounters().failedPasswordAttempts).toBe(1);
    expect(t.core.state).toBe("locked");
  });
});

describe("biometric window", () => {
  const key = () => new Uint8Array(32).fill(9);
  const wrongKey = () => new Uint8Array(32).fill(5);

  it("is closed until a password unlock and closes after the re-authentication period", async () => {
    const t = setup();
    const refused = key();
    expect(await codeOf(t.core.unlockWithBiometric(refused, stubOpener()))).toBe("LOCKED");
    expect(isZero(refused)).toBe(true);
    await t.password("right");
    t.core.lock();
    t.advance(14 * DAY - 3_600_000);
    expect(t.core.canUseBiometric()).toBe(true);
    await t.core.unlockWithBiometric(key(), stubOpener());
    t.core.lock();
    t.advance(3_600_000);
    expect(t.core.canUseBiometric()).toBe(false);
  });

  it("follows passwordReauthDays and refuses values outside 1..30", async () => {
    const t = setup({ passwordReauthDays: 1 });
    await t.password("right");
    t.advance(DAY);
    expect(t.core.canUseBiometric()).toBe(false);
    t.core.setPasswordReauthDays(7);
    expect(t.core.canUseBiometric()).toBe(true);
    expect(() => t.core.setPasswordReauthDays(31)).toThrow("passwordReauthDays must be 1..30");
    for (const days of [0, 31, 1.5]) {
      expect(() => new SessionCore({ passwordReauthDays: days })).toThrow("passwordReauthDays must be 1..30");
    }
  });

  it("closes after five wrong keys until the next password or linked unlock", async () => {
    const t = setup();
    await t.password("right");
    t.core.lock();
    for (let i = 0; i < 5; i++) expect(await codeOf(t.core.unlockWithBiometric(wrongKey(), stubOpener()))).toBe("AUTH_FAILED");
    expect(t.core.canUseBiometric()).toBe(false);
    await t.core.unlockWithLinkedKey(key(), stubOpener());
    expect(t.core.canUseBiometric()).toBe(true);
    expect(t.core.getCounters().failedBiometricAttempts).toBe(0);
  });

  it("a linked unlock resets the password counters; a passkey unlock changes none", async () => {
    const t = setup();
    for (let i = 0; i < 6; i++) {
      t.advance(t.core.passwordRetryAfterMs());
      await codeOf(t.password("wrong"));
    }
    await t.core.unlockWithPasskey(key(), stubOpener());
    expect(t.core.getCounters().failedPasswordAttempts).toBe(6);
    expect(t.core.canUseBiometric()).toBe(false);
    await t.core.unlockWithLinkedKey(key(), stubOpener());
    expect(t.core.getCounters()).toMatchObject({ failedPasswordAttempts: 0, nextPasswordAttemptAt: 0 });
    expect(t.core.getCounters().lastPasswordUnlockAt).not.toBeNull();
    expect(t.changes.filter((c) => c.state === "unlocked").map((c) => (c as { method: string }).method)).toEqual(["passkey", "linked"]);
  });
});

describe("idle lock", () => {
  it("locks with 'idle' when the timer fires; touch re-arms it", async () => {
    const t = setup({ idleTimeoutMs: 1000 });
    await t.password("right");
    expect([...t.scheduler.pending.values()].map((p) => p.ms)).toEqual([1000]);
    t.core.touch();
    expect(t.scheduler.pending.size).toBe(1);
    t.scheduler.fireAll();
    expect(t.core.state).toBe("locked");
    expect(t.changes.at(-1)).toEqual({ state: "locked", reason: "idle" });
  });

  it.each([
    ["a time-out of 0", { idleTimeoutMs: 0 }],
    ["no scheduler", { scheduler: null }],
  ])("%s keeps the session unlocked", async (_name, extra) => {
    const t = setup(extra);
    await t.password("right");
    t.scheduler.fireAll();
    expect(t.core.state).toBe("unlocked");
  });

  it("setIdleTimeoutMs re-arms while unlocked and clears while locked", async () => {
    const t = setup({ idleTimeoutMs: 1000 });
    await t.password("right");
    t.core.setIdleTimeoutMs(0);
    expect(t.scheduler.pending.size).toBe(0);
    t.core.setIdleTimeoutMs(5000);
    expect([...t.scheduler.pending.values()].map((p) => p.ms)).toEqual([5000]);
    t.core.lock();
    expect(t.scheduler.pending.size).toBe(0);
    expect(() => t.core.setIdleTimeoutMs(Number.NaN)).toThrow(CryptoError);
  });
});

describe("keys", () => {
  it("lock wipes every key and the identity's secrets, and tells only once", async () => {
    const t = setup();
    const vk = new Uint8Array(32).fill(6);
    const opened = await t.core.unlockWithPassword("right", salt, params, stubOpener([["v#1", vk]]));
    const { masterKey, wrapKey } = t.handedOut[0]!;
    expect(t.core.getVaultKey("v", 1)).toBe(vk);
    t.core.lock("manual");
    t.core.lock("manual");
    expect([masterKey, wrapKey, vk, opened.identity.x25519SecretKey, opened.identity.ed25519SecretKey].every(isZero)).toBe(true);
    expect(t.changes.filter((c) => c.state === "locked")).toEqual([{ state: "locked", reason: "manual" }]);
    for (const use of [() => t.core.getWrapKey(), () => t.core.getIdentity(), () => t.core.getVaultKey("v", 1)]) {
      expect(use).toThrow("session is locked");
    }
    expect(t.core.deleteVaultKey("v", 1)).toBe(false);
  });

  it("an unlock over an unlocked session wipes the earlier keys", async () => {
    const t = setup();
    const first = await t.password("right");
    await t.password("right");
    expect(isZero(t.handedOut[0]!.wrapKey) && isZero(first.identity.x25519SecretKey)).toBe(true);
    expect(isZero(t.core.getWrapKey())).toBe(false);
  });

  it("replacing a key wipes the old one, never the new one", async () => {
    const t = setup();
    await t.password("right");
    const a = new Uint8Array(32).fill(1);
    const b = new Uint8Array(32).fill(2);
    t.core.setVaultKey("v", 1, a);
    t.core.setVaultKey("v", 1, a);
    expect(isZero(a)).toBe(false);
    t.core.setVaultKey("v", 1, b);
    expect(isZero(a)).toBe(true);
    expect(t.core.deleteVaultKey("v", 1)).toBe(true);
    expect(isZero(b)).toBe(true);
    expect(t.core.deleteVaultKey("v", 1)).toBe(false);
    const { masterKey, wrapKey } = t.handedOut[0]!;
    const newWrap = new Uint8Array(32).fill(3);
    t.core.replaceWrapKey(newWrap, masterKey);
    expect(isZero(wrapKey)).toBe(true);
    expect(isZero(masterKey)).toBe(false);
    expect(t.core.getWrapKey()).toBe(newWrap);
  });
});
