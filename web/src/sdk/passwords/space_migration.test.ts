import "fake-indexeddb/auto";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { newKitCode } from "../recovery/kit";
import { device, failure, nextEvent, PASSWORD, registerAccount, resetSpace, type Device, type TestAccount } from "../sync/fixture";
import { teamVault } from "./fixtures/team_vault";
import type { PasswordsSpace } from "./space";
import { description as described, independentOpen } from "./lost_answer_fixture";

// Every test sets up a space and derives space passwords more than once.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

const SPACE_PASSWORD = "Luz-de-otoño en 7 caminos";
const NEW_PASSWORD = "Río-abajo 41 barcas de papel";
const OTHER_PASSWORD = "Siete faros y un ancla azul";
const CONFIG = { "flags.passwords.enabled": true, "flags.passwords.combinedMode.enabled": true };

let service: TestService;
let acct: TestAccount;
const devices: Device[] = [];

beforeAll(async () => {
  service = await startTestService();
  acct = await registerAccount(service);
});
afterAll(async () => {
  await service?.close();
});
afterEach(async () => {
  for (const d of devices.splice(0)) d.client.dispose();
  await resetSpace(service, acct);
});

interface Call {
  method: string;
  path: string;
  body: Record<string, unknown> | undefined;
}

/** Every request of a device, and a way to lose the answer of one of them (the call reached the service). */
function tap() {
  const t = {
    calls: [] as Call[],
    loseAnswer: null as ((c: Call, n: number) => boolean) | null,
    fetch: (async (input, init) => {
      const c: Call = { method: init?.method ?? "GET", path: new URL(input).pathname, body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined };
      t.calls.push(c);
      const answer = await fetch(input, init);
      if (t.loseAnswer?.(c, t.calls.length)) throw new TypeError("fetch failed");
      return answer;
    }) as FetchFn,
  };
  return t;
}

async function open(a: TestAccount = acct, t = tap()): Promise<{ d: Device; space: PasswordsSpace; t: ReturnType<typeof tap> }> {
  const d = await device(service, a, { config: CONFIG, session: { idleTimeoutMs: 0 }, fetch: t.fetch });
  devices.push(d);
  const space = d.client.passwords as PasswordsSpace;
  // A combined space opens with the codes session.
  await space.openFromCodes();
  if (space.unlocked) await space.syncAll();
  return { d, space, t };
}

const titles = (space: PasswordsSpace) => space.listLogins({ vaultId: space.personalVaultId() }).map((l) => l.login.title);

describe("recovery with the passwords kit", () => {
  it("takes a lower-case \"p-\" kit; without theft only the new password and kit open the same root, with theft the root moves on", async () => {
    const { d, space } = await open();
    const setup = await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    space.lockSpace();
    const counters = await d.store.getKv("space.lockCounters");

    // Refused before the kit is tried: the new password's own checks, a codes kit, a malformed code.
    const codesKit = newKitCode().code;
    const refusals: [Partial<{ kitCode: string; newPassword: string }>, { code: string; message?: string }][] = [
      [{ newPassword: PASSWORD }, { code: "SPACE_PASSWORD_REUSED", message: "Usa una contraseña distinta a la de Códigos" }],
      [{ newPassword: "abc" }, { code: "WEAK_PASSWORD" }],
      [{ kitCode: "P-1234" }, { code: "INVALID_KIT_CODE" }],
      [{ kitCode: codesKit }, { code: "KIT_RECOVERY_FAILED", message: "Este no es tu kit de Contraseñas (¿es el de Códigos?)" }],
    ];
    for (const [change, expected] of refusals) {
      expect(await failure(space.recoverWithKit({ kitCode: setup.kitCode, newPassword: NEW_PASSWORD, codesPassword: PASSWORD, ...change }))).toMatchObject(expected);
    }
    expect(space.status().locked).toBe(true);
    expect(await d.store.getKv("space.lockCounters")).toEqual(counters);

    const lower = "  p-" + setup.kitCode.slice(2).toLowerCase() + " ";
    const kit = await space.recoverWithKit({ kitCode: lower, newPassword: NEW_PASSWORD, codesPassword: PASSWORD, suspectTheft: false });
    expect(kit.kitCode).toMatch(/^P-/);
    expect(kit.kitCode).not.toBe(setup.kitCode);
    expect(space.status()).toMatchObject({ locked: false, spaceKeysVersion: 1 });
    expect(space.unlockMethod).toBe("kit");
    expect(titles(space)).toEqual(["Banco"]);
    const me = await described(space);
    expect(me.wrappers.map((w) => w.wrapperId).sort()).toEqual(["w_kit", "w_password"]);
    const root = me.space.spaceAuthPub as string;
    expect(await independentOpen(space, d, "w_password", { password: NEW_PASSWORD })).toBe(root);
    expect(await independentOpen(space, d, "w_kit", { kit: kit.kitCode })).toBe(root);
    expect(await independentOpen(space, d, "w_password", { password: SPACE_PASSWORD })).toBe("PROOF_REQUIRED");
    expect(await independentOpen(space, d, "w_kit", { kit: setup.kitCode })).toBe("PROOF_REQUIRED");

    // Suspected theft: a new root at version 2, the logins with it, and the kit just shown is the one that opens it.
    const stolen = await space.recoverWithKit({ kitCode: kit.kitCode, newPassword: OTHER_PASSWORD, codesPassword: PASSWORD, suspectTheft: true });
    expect(space.status()).toMatchObject({ locked: false, spaceKeysVersion: 2, mode: "separated" });
    expect(titles(space)).toEqual(["Banco"]);
    const after = await described(space);
    expect(after.wrappers.map((w) => w.wrapperId).sort()).toEqual(["w_kit_v2", "w_password_v2"]);
    expect(after.space.spaceAuthPub).not.toBe(root);
    expect(await independentOpen(space, d, "w_kit_v2", { kit: stolen.kitCode })).toBe(after.space.spaceAuthPub);
    expect(await independentOpen(space, d, "w_password_v2", { password: NEW_PASSWORD })).toBe("PROOF_REQUIRED");
    space.lockSpace();
    await space.unlockWithPassword(OTHER_PASSWORD);
    expect(titles(space)).toEqual(["Banco"]);
    // A later change writes over the wrappers the migration made, so the password it replaces stops opening.
    await space.replacePasswordAndKit(NEW_PASSWORD);
    expect((await described(space)).wrappers.map((w) => w.wrapperId).sort()).toEqual(["w_kit_v2", "w_password_v2"]);
    expect(await independentOpen(space, d, "w_password_v2", { password: OTHER_PASSWORD })).toBe("PROOF_REQUIRED");
  });

  it("is refused in combined mode, where the codes kit covers the space and opens it", async () => {
    const { space } = await open();
    const codesKit = newKitCode().code;
    await space.setupCombined({ warningAccepted: true });
    expect(await failure(space.recoverWithKit({ kitCode: codesKit, newPassword: NEW_PASSWORD, codesPassword: PASSWORD }))).toMatchObject({
      code: "INVALID_INPUT",
      message: "In combined mode the Códigos kit covers Contraseñas",
    });
    space.lockSpace();
    expect(await failure(space.unlockWithCodesKit(codesKit))).toMatchObject({ code: "KIT_RECOVERY_FAILED", message: "The Códigos kit does not cover Contraseñas" });
    await space.unlockFromCodes();
    await space.coverWithCodesKit(codesKit);
    space.lockSpace();
    await space.unlockWithCodesKit(codesKit);
    expect(space.status()).toMatchObject({ locked: false, mode: "combined" });
    expect(space.unlockMethod).toBe("kit");
  });
});

describe("the reset", () => {
  it("needs the exact word and the codes password, then empties the space here and on the service", async () => {
    const { d, space } = await open();
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    space.lockSpace();
    for (const confirmation of ["restablecer", "FBLJYQFTPKZ", " RESTABLECER", ""]) {
      expect(await failure(space.resetSpace({ confirmation, codesPassword: PASSWORD }))).toMatchObject({ code: "INVALID_INPUT", message: "Escribe RESTABLECER para confirmar" });
    }
    expect(await failure(space.resetSpace({ confirmation: "RESTABLECER", codesPassword: "not the codes password" }))).toMatchObject({ code: expect.any(String) });
    expect(space.status().configured).toBe(true);

    const reset = nextEvent(space.events, "space.reset");
    await space.resetSpace({ confirmation: "RESTABLECER", codesPassword: PASSWORD });
    await reset;
    expect(space.status()).toMatchObject({ configured: false, known: true, locked: true });
    expect(await d.store.getKv("space.meta")).toBeNull();
    expect(await failure(d.client.api.request("GET", "/v1/spaces/me"))).toMatchObject({ code: "NOT_FOUND" });
    // A new space can be set up at once.
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
  });
});

/** Every vault of the space has its key on this device at its epoch, and the personal vault's logins read. */
function opensWhole(space: PasswordsSpace, logins: string[]) {
  const vaults = space.content.listVaultEntries();
  for (const v of vaults) expect({ vaultId: v.vaultId, key: space.vaultKey(v.vaultId, typeof v.keyEpoch === "number" ? v.keyEpoch : 1) !== null }).toEqual({ vaultId: v.vaultId, key: true });
  expect(titles(space)).toEqual(logins);
  return vaults.length;
}

const isPath = (c: Call, method: string, end: RegExp) => c.method === method && end.test(c.path);

describe("root migrations", () => {
  it("split: 30 vaults go in batches of 25 and 5, a stop before the identity resumes there, the other device locks and takes the new password", async () => {
    const { space, t } = await open();
    await space.setupCombined({ warningAccepted: true });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    for (let i = 0; i < 29; i++) await teamVault(space, acct.userId, "org-1", { sync: false });
    await space.syncAll();
    const { space: other } = await open();
    expect(opensWhole(other, ["Banco"])).toBe(30);

    expect(await failure(space.merge({ warningAccepted: true, codesPassword: PASSWORD, spacePassword: SPACE_PASSWORD, keep: "codes" }))).toMatchObject({ code: "INVALID_INPUT", message: "Already combined" });
    t.loseAnswer = (c) => isPath(c, "PUT", /\/identity$/);
    expect(await failure(space.split({ newPassword: NEW_PASSWORD, codesPassword: PASSWORD, rotateIdentity: true }))).toMatchObject({ code: "NETWORK" });
    t.loseAnswer = null;
    expect(space.pendingMigration()).toEqual({ kind: "split", step: "vault-keys" });
    const batches = () => t.calls.filter((c) => isPath(c, "POST", /\/vault-keys$/)).map((c) => (c.body!.keys as unknown[]).length);
    const rotations = () => t.calls.filter((c) => isPath(c, "POST", /^\/v1\/vaults\/[^/]+\/rotations$/)).map((c) => c.path);
    expect(batches()).toEqual([25, 5]);
    expect(rotations()).toEqual([`/v1/vaults/${space.personalVaultId()}/rotations`]);

    expect(await failure(space.resumeMigration({}))).toMatchObject({ code: "INVALID_INPUT", message: "Escribe la nueva segunda contraseña maestra" });
    const locked = nextEvent<{ reason: string }>(other.events, "space.locked");
    const kit = (await space.resumeMigration({ newPassword: NEW_PASSWORD })) as { kitCode: string; kitLastBlock: string };
    expect(kit.kitCode).toMatch(/^P-([0-9A-Z]{4}-){6}/);
    expect(batches()).toEqual([25, 5]);
    expect(rotations()).toHaveLength(1);
    expect(space.pendingMigration()).toBeNull();
    expect(space.status()).toMatchObject({ mode: "separated", spaceKeysVersion: 2, locked: false, migration: null });
    expect(space.unlockMethod).toBe("password");
    expect(opensWhole(space, ["Banco"])).toBe(30);
    // The identity was staged rotated by the first run; the resumed run kept the one the commit names.
    expect((await described(space)).space.identityVersion).toBe(1);

    await other.refresh();
    expect(await locked).toEqual({ reason: "mode-changed" });
    await other.unlockWithPassword(NEW_PASSWORD);
    await other.syncAll();
    expect(opensWhole(other, ["Banco"])).toBe(30);
    expect(await failure(other.split({ newPassword: OTHER_PASSWORD, codesPassword: PASSWORD }))).toMatchObject({ code: "INVALID_INPUT", message: "Already separated" });
  });

  it("rotate of a combined space: a new root under the codes keys alone, resumed from the journal, which the other device opens from the codes", async () => {
    const { space, t } = await open();
    await space.setupCombined({ warningAccepted: true, codesKitCode: newKitCode().code });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    const { space: other } = await open();
    const before = (await described(space)).space.spaceAuthPub;
    t.loseAnswer = (c) => isPath(c, "PUT", /\/identity$/);
    expect(await failure(space.rotateCombinedRoot())).toMatchObject({ code: "NETWORK" });
    t.loseAnswer = null;
    expect(space.pendingMigration()).toEqual({ kind: "rotate", step: "vault-keys" });
    expect(await space.resumeMigration({})).toEqual({ needsCodesKit: true });
    // No password, no kit and no salt: one wrapper for the codes keys, the commit without a salt.
    const wrappers = t.calls.filter((c) => isPath(c, "PUT", /\/migrations\/[^/]+\/wrappers\//)).map((c) => [c.path.split("/").pop(), c.body!.wrapperKind]);
    expect(wrappers).toEqual([["primary_v2", "primary"], ["primary_v2", "primary"]]);
    expect(Object.keys(t.calls.find((c) => isPath(c, "POST", /\/migrations\/[^/]+\/commit$/))!.body!).sort()).toEqual(["metaSig", "spaceAuthPub"]);
    expect(space.status()).toMatchObject({ mode: "combined", spaceKeysVersion: 2, locked: false, migration: null });
    expect(space.unlockMethod).toBe("codes");
    const after = await described(space);
    expect(after.space.spaceAuthPub).not.toBe(before);
    expect(after.wrappers.map((w) => w.wrapperId)).toEqual(["primary_v2"]);
    expect(opensWhole(space, ["Banco"])).toBe(1);

    await other.refresh();
    expect(other.status().locked).toBe(true);
    await other.openFromCodes();
    await other.syncAll();
    expect(other.status().spaceKeysVersion).toBe(2);
    expect(opensWhole(other, ["Banco"])).toBe(1);
  });

  it("a split stopped after each service call in turn leaves every vault open to the old or the new keys, and a cancel keeps the old root", async () => {
    const { space, t } = await open();
    await space.setupCombined({ warningAccepted: true });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    await teamVault(space, acct.userId);
    const { space: other } = await open();
    let stops = 0;
    for (let n = 1; ; n++) {
      const start = t.calls.length;
      t.loseAnswer = (_c, k) => k === start + n;
      const done = await space.split({ newPassword: NEW_PASSWORD, codesPassword: PASSWORD }).then(
        () => true,
        () => false,
      );
      t.loseAnswer = null;
      const version = (await described(other)).space.spaceKeysVersion;
      if (version === 1) {
        other.lockSpace();
        await other.unlockFromCodes();
      } else {
        if (!other.status().locked) await nextEvent(other.events, "space.locked");
        await other.unlockWithPassword(NEW_PASSWORD);
      }
      await other.syncAll();
      expect(opensWhole(other, ["Banco"])).toBe(2);
      if (done || version !== 1) break;
      stops++;
      await space.cancelMigration();
      expect(space.pendingMigration()).toBeNull();
      expect((await described(space)).migration).toBeNull();
    }
    // Every call up to the commit was stopped once.
    expect(stops).toBeGreaterThan(10);
  });

  it("merge keeping the second password changes the codes password before any wrapper, and finishes from the journal after a failure", async () => {
    const own = await registerAccount(service);
    const { d, space, t } = await open(own);
    await space.setupSeparated({ password: SPACE_PASSWORD, codesPassword: PASSWORD });
    await space.createLogin(space.personalVaultId(), { title: "Banco", password: "s3cret" });
    const codesKit = newKitCode().code;
    const merge = { warningAccepted: true, codesPassword: PASSWORD, spacePassword: SPACE_PASSWORD, keep: "passwords" as const, codesKitCode: codesKit };
    expect(await failure(space.merge({ ...merge, warningAccepted: false }))).toMatchObject({ code: "INVALID_INPUT", message: "The combined-mode warning must be accepted" });
    expect(await failure(space.merge({ ...merge, spacePassword: "not the second password" }))).toMatchObject({ code: "WRONG_PASSWORD" });

    t.loseAnswer = (c) => isPath(c, "PUT", /\/wrappers\/primary_v2$/);
    expect(await failure(space.merge(merge))).toMatchObject({ code: "NETWORK" });
    t.loseAnswer = null;
    expect(space.pendingMigration()).toEqual({ kind: "merge", step: "password-changed", keep: "passwords" });
    const changed = t.calls.findIndex((c) => isPath(c, "POST", /^\/v1\/account\/password$/));
    const firstWrapper = t.calls.findIndex((c) => isPath(c, "PUT", /\/migrations\/[^/]+\/wrappers\//));
    expect(changed).toBeGreaterThan(-1);
    expect(firstWrapper).toBeGreaterThan(changed);

    expect(await space.resumeMigration({ codesKitCode: codesKit })).toEqual({ needsCodesKit: false });
    expect(space.status()).toMatchObject({ mode: "combined", spaceKeysVersion: 2, locked: false });
    expect(space.unlockMethod).toBe("codes");
    expect(titles(space)).toEqual(["Banco"]);
    expect((await described(space)).wrappers.map((w) => w.wrapperId).sort()).toEqual(["kit-primary_v2", "primary_v2"]);

    // The codes password is now the one kept; it opens both, and the codes kit opens the space.
    d.client.session.lock("manual");
    expect(space.status().locked).toBe(true);
    expect(await failure(d.client.session.unlockWithPassword(PASSWORD))).toMatchObject({ code: expect.any(String) });
    await d.client.session.unlockWithPassword(SPACE_PASSWORD);
    await space.whenOpenedFromCodes();
    await space.unlockFromCodes().catch(() => undefined);
    expect(space.status().locked).toBe(false);
    expect(titles(space)).toEqual(["Banco"]);
    space.lockSpace();
    await space.unlockWithCodesKit(codesKit);
    expect(space.status().locked).toBe(false);
  });
});
