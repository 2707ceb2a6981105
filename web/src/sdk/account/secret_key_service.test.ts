import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { createClient, type Client } from "../client/client";
import { kitLastBlock } from "../recovery/kit";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { IndexedDbStore } from "../store/indexeddb_store";
import { KV } from "../store/keys";
import { MemoryTokens, PASSWORD, device, failure, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import type { ActivationStep, NewKit } from "./secret_key_service";

const SECRET = new TextEncoder().encode("12345678901234567890");

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});

/** The OS credential store, which outlives the page (Vitest has none; the desktop build does). */
function keptStore(): SecretKeyStore {
  const inner = new MemorySecretKeyStore();
  return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
}

let dbs = 0;
/** A device that has never seen the account signs in with the e-mail, the password and maybe the key. */
async function signIn(acct: TestAccount, secretKey?: string): Promise<{ status: string; issuers?: string[] }> {
  const c: Client = await createClient({
    baseUrl: svc.url,
    clientKind: "desktop",
    device: { name: "Nuevo", platform: "desktop" },
    sync: { realtime: false, pollIntervalMs: 3_600_000 },
    adapters: { localStore: await IndexedDbStore.open(`secret-key-${dbs++}`, new IDBFactory()), tokenStore: new MemoryTokens(), secretKeys: keptStore() },
  });
  try {
    const result = await c.account.login({ email: acct.email, password: PASSWORD, ...(secretKey ? { secretKey } : {}) });
    if (result.status !== "signed_in") return { status: result.status };
    await c.sync.engine.syncAll();
    return { status: result.status, issuers: (await c.vaults.listItems()).map((e) => e.item.issuer) };
  } finally {
    c.dispose();
  }
}

async function remote(d: Device) {
  return (await d.client.api.getAccount()) as { kdfVersion: number; secretKeyVersion?: number | null; kitVersion?: number };
}

/** How many rotations of the vault the service was asked to start, and the key epoch it is at. */
async function rotations(d: Device, vaultId: string): Promise<[number, number]> {
  const listed = (await d.client.api.listVaults()) as { vaults: { vaultId: string; keyEpoch: number }[] };
  return [await svc.hits(`POST /v1/vaults/${vaultId}/rotations`), listed.vaults.find((v) => v.vaultId === vaultId)!.keyEpoch];
}

const tailOf = (kit: NewKit) => kit.secretKeyText!.replace(/-/g, "").slice(-4);

describe("turning the Secret Key on and off", () => {
  it("walks the journal to the kit, then a new device needs the key to sign in; turned off, it does not", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { secretKeys: keptStore() });
    await d.client.vaults.createItem(acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
    await d.sync.engine.flush({ force: true });
    const kitBefore = (await remote(d)).kitVersion ?? 0;
    const steps: [string, number][] = [];
    const kit = await d.client.secretKey.enable(PASSWORD, (p) => steps.push([p.step, p.fraction]));

    expect(steps).toEqual([["switched", 1 / 7], ["personal", 2 / 7], ["space", 3 / 7], ["shared", 4 / 7], ["contacts", 5 / 7], ["done", 1]]);
    expect(await rotations(d, acct.personal.vaultId)).toEqual([1, 2]);
    expect([kit.secretKeyTail, kit.recoveryKitLastBlock]).toEqual([tailOf(kit), kitLastBlock(kit.recoveryKitCode)]);
    expect(await remote(d)).toMatchObject({ kdfVersion: 2, secretKeyVersion: 1, kitVersion: kitBefore + 1 });
    expect(await d.client.secretKey.status()).toMatchObject({ enabled: true, version: 1, activation: { step: "kit", kitPending: true, refused: [] } });
    expect(await d.client.secretKey.isEnabledLocally()).toBe(true);

    // The last four characters, typed loosely; anything else is refused and keeps the journal.
    const tail = kit.secretKeyTail!;
    const wrong = tail.slice(0, 3) + (tail[3] === "0" ? "1" : "0");
    expect(await failure(d.client.secretKey.confirmKit(wrong))).toMatchObject({ code: "SECRET_KEY_NOT_CONFIRMED", message: "Those are not the last 4 characters of your Secret Key" });
    expect((await d.client.secretKey.status()).activation).not.toBeNull();
    await d.client.secretKey.confirmKit(`${tail.slice(0, 2).toLowerCase()}- ${tail.slice(2).toLowerCase()}`);
    expect((await d.client.secretKey.status()).activation).toBeNull();
    expect(await d.client.secretKey.followUp()).toBeNull();

    // This device opens with the password alone; a new one needs the key, and then reads the codes.
    d.client.session.lock("manual");
    await d.client.session.unlockWithPassword(PASSWORD);
    expect((await d.client.vaults.listItems()).map((e) => e.item.issuer)).toEqual(["Banco"]);
    expect(await failure(signIn(acct))).toMatchObject({ code: "SECRET_KEY_REQUIRED" });
    expect(await signIn(acct, kit.secretKeyText!)).toEqual({ status: "signed_in", issuers: ["Banco"] });

    const off = await d.client.secretKey.disable(PASSWORD);
    expect(off.recoveryKitLastBlock).toBe(kitLastBlock(off.recoveryKitCode));
    expect(await remote(d)).toMatchObject({ kdfVersion: 1, secretKeyVersion: null, kitVersion: kitBefore + 2 });
    // The new kit waits to be confirmed, as after any change.
    expect(await d.client.secretKey.status()).toMatchObject({ enabled: false, version: null, activation: { step: "kit", kitPending: true } });
    await d.client.secretKey.kitConfirmed();
    expect(await d.client.secretKey.status()).toEqual({ enabled: false, version: null, activation: null });
    expect(await d.client.secretKey.isEnabledLocally()).toBe(false);
    // Turning it off rotates nothing.
    expect(await rotations(d, acct.personal.vaultId)).toEqual([1, 2]);
    expect(await signIn(acct)).toEqual({ status: "signed_in", issuers: ["Banco"] });
    d.client.session.lock("manual");
    await d.client.session.unlockWithPassword(PASSWORD);
    d.client.dispose();
  });

  it("refuses what does not fit the account's state, and a store that would lose the only copy", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { secretKeys: keptStore() });
    const sk = d.client.secretKey;
    const refusals: [string, () => Promise<unknown>, string, string][] = [
      ["disable while off", () => sk.disable(PASSWORD), "INVALID_INPUT", "The Secret Key is already off"],
      ["regenerate while off", () => sk.regenerate(PASSWORD), "INVALID_INPUT", "The Secret Key is off"],
      ["continue without a journal", () => sk.continueActivation(), "INVALID_INPUT", "No activation in progress"],
      ["the key of a device without one", () => sk.currentSecretKey(), "SECRET_KEY_REQUIRED", "This device has no Secret Key"],
    ];
    for (const [what, run, code, message] of refusals) expect([what, await failure(run())]).toEqual([what, expect.objectContaining({ code, message })]);

    const kit = await sk.enable(PASSWORD);
    await sk.confirmKit(kit.secretKeyTail!);
    expect(await failure(sk.enable(PASSWORD))).toMatchObject({ code: "INVALID_INPUT", message: "The Secret Key is already on" });
    d.client.dispose();

    // The default store keeps keys only in memory: a restart would lose the key the account needs.
    const other = await registerAccount(svc);
    const m = await device(svc, other);
    expect(await failure(m.client.secretKey.enable(PASSWORD))).toMatchObject({ code: "SECRET_KEY_STORE_UNAVAILABLE" });
    expect(await remote(m)).toMatchObject({ kdfVersion: 1 });
    expect(await m.store.getKv(KV.secretKeyActivation)).toBeNull();
    m.client.dispose();
  });

  it("a key change by another device meanwhile is refused with every local key as it was", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { secretKeys: keptStore() });
    const before = await d.store.getAccount();
    const personalBefore = await d.store.getVault(acct.personal.vaultId);
    await svc.fail({ path: "/v1/account/kdf", status: 409, code: "KEYS_VERSION_CONFLICT", message: "The account keys changed meanwhile" });
    const e = await failure(d.client.secretKey.enable(PASSWORD));
    expect(e).toMatchObject({ code: "INVALID_INPUT", message: "Another device changed the account keys: unlock again and retry" });
    expect(await d.store.getAccount()).toEqual(before);
    expect(await d.store.getVault(acct.personal.vaultId)).toEqual(personalBefore);
    expect([await d.client.secretKey.isEnabledLocally(), await d.store.getKv(KV.secretKeyActivation)]).toEqual([false, null]);
    // The session still holds the keys that open this device.
    expect(d.client.session.isUnlocked()).toBe(true);
    d.client.session.lock("manual");
    await d.client.session.unlockWithPassword(PASSWORD);
    d.client.dispose();
  });

  it("a new key replaces the old one, which then signs in nowhere, and rotates no vault", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { secretKeys: keptStore() });
    const first = await d.client.secretKey.enable(PASSWORD);
    await d.client.secretKey.confirmKit(first.secretKeyTail!);
    const second = await d.client.secretKey.regenerate(PASSWORD);
    expect(second.secretKeyText).not.toBe(first.secretKeyText);
    expect(await remote(d)).toMatchObject({ kdfVersion: 2, secretKeyVersion: 2 });
    expect(await d.client.secretKey.status()).toMatchObject({ enabled: true, version: 2, activation: { step: "kit", kitPending: true, refused: [] } });
    expect(await rotations(d, acct.personal.vaultId)).toEqual([1, 2]);
    expect(await failure(signIn(acct, first.secretKeyText!))).toMatchObject({ code: "INVALID_CREDENTIALS" });
    expect(await signIn(acct, second.secretKeyText!)).toMatchObject({ status: "signed_in" });
    d.client.dispose();
  });
});

describe("an interrupted activation", () => {
  // The flow is killed when it is about to start the named step; the journal then names that step.
  it.each(["switched", "personal", "space", "shared", "contacts"] as ActivationStep[])("killed before %s resumes there after a restart, and rotates each vault once", async (killAt) => {
    const acct = await registerAccount(svc);
    const team = await acct.addVault("team");
    const d = await device(svc, acct, { secretKeys: keptStore() });
    const stop = new Error("killed");
    const e = await failure(d.client.secretKey.enable(PASSWORD, (p) => {
      if (p.step === killAt) throw stop;
    }));
    expect(e).toBe(stop);
    expect((await d.client.secretKey.status()).activation).toMatchObject({ step: killAt });

    // A restart of the app: its stores are all that is left of the run.
    const secretKeys = d.client.session.secretKeys;
    const tokens = (await d.client.api.getTokens())!;
    d.client.dispose();
    const again = await device(svc, { ...acct, tokens }, { reopen: d, secretKeys });
    const steps: string[] = [];
    const kit = await again.client.secretKey.continueActivation((p) => steps.push(p.step));
    const order = ["switched", "personal", "space", "shared", "contacts", "done"];
    expect(steps).toEqual(order.slice(order.indexOf(killAt)));
    expect([await rotations(again, acct.personal.vaultId), await rotations(again, team.vaultId)]).toEqual([[1, 2], [1, 2]]);
    expect(kit.secretKeyTail).toBe(tailOf(kit));
    again.client.dispose();
  });

  it("one whose kit was issued issues another when continued, through enable as well", async () => {
    const acct = await registerAccount(svc);
    const d = await device(svc, acct, { secretKeys: keptStore() });
    const first = await d.client.secretKey.enable(PASSWORD);
    const steps: string[] = [];
    const second = await d.client.secretKey.continueActivation((p) => steps.push(p.step));
    expect(steps).toEqual(["kit", "done"]);
    expect([second.recoveryKitCode === first.recoveryKitCode, second.secretKeyText]).toEqual([false, first.secretKeyText]);
    const third = await d.client.secretKey.enable(PASSWORD);
    expect(third.recoveryKitCode).not.toBe(second.recoveryKitCode);
    expect(await rotations(d, acct.personal.vaultId)).toEqual([1, 2]);
    d.client.dispose();
  });

  it("a shared vault whose rotation the service refuses is left in the follow-up, which lasts until dismissed", async () => {
    const acct = await registerAccount(svc);
    const team = await acct.addVault("team");
    const family = await acct.addVault("family");
    const d = await device(svc, acct, { secretKeys: keptStore() });
    await svc.fail({ path: `/v1/vaults/${team.vaultId}/rotations`, method: "POST", status: 409, code: "ROTATION_IN_PROGRESS", message: "Another rotation is under way" });
    const kit = await d.client.secretKey.enable(PASSWORD);
    expect([await rotations(d, team.vaultId), await rotations(d, family.vaultId)]).toEqual([[1, 1], [1, 2]]);
    const refused = [{ vaultId: team.vaultId, code: "ROTATION_IN_PROGRESS" }];
    expect((await d.client.secretKey.status()).activation!.refused).toEqual(refused);

    await d.client.secretKey.confirmKit(kit.secretKeyTail!);
    expect(await d.client.secretKey.followUp()).toEqual({ refused, contactsNeedSetup: false });
    expect(await d.client.secretKey.unrotatedSharedVaults()).toEqual([{ vaultId: team.vaultId, type: "team", role: "owner", reason: "ROTATION_IN_PROGRESS" }]);
    await d.client.secretKey.dismissFollowUp();
    expect([await d.client.secretKey.followUp(), await d.client.secretKey.unrotatedSharedVaults()]).toEqual([null, []]);
    d.client.dispose();
  });
});
