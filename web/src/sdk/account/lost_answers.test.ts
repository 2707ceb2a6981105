import "fake-indexeddb/auto";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startTestService, type LostAnswer, type TestService } from "../../../fake-service/testing";
import { KV } from "../store/keys";
import { PASSWORD, device, failure, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import type { FetchFn } from "../api/api_client";
import { BOTH, Killer, LostAnswers, SECRET, SPACE_FLAGS, keptStore, resending, type KillAt } from "./lost_answers_fixture";

let svc: TestService;
const lost = new LostAnswers(() => svc);
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});
beforeEach(async () => {
  await svc.control("DELETE", "/__control/drop-answers");
});

/** An account with a code on the service. */
async function accountWithCode(): Promise<TestAccount> {
  const acct = await registerAccount(svc);
  const d = await device(svc, acct);
  await d.client.vaults.createItem(acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
  await d.sync.engine.flush({ force: true });
  d.client.dispose();
  return acct;
}

async function devicesListed(acct: TestAccount): Promise<string[]> {
  const d = await device(svc, acct, { unlock: false });
  try {
    return (await d.client.devices.list()).map((x) => x.deviceId);
  } finally {
    d.client.dispose();
  }
}

describe("signing in", () => {
  it("a registration of the device that fails does not cost the sign-in; the next unlock registers it", async () => {
    const acct = await accountWithCode();
    for (const fault of ["lost", "503"] as const) {
      const d = await device(svc, null, { secretKeys: keptStore() });
      // The sign-in's try and the one right after its unlock both fail.
      if (fault === "lost") await svc.dropAnswer({ method: "POST", path: "/v1/devices", times: 2 });
      else await svc.fail({ method: "POST", path: "/v1/devices", status: 503, code: "UNAVAILABLE", times: 2 });
      expect((await d.client.account.login({ email: acct.email, password: PASSWORD })).status).toBe("signed_in");
      await d.client.wiring.afterUnlock();
      expect((await d.client.vaults.listItems()).map((e) => e.item.issuer)).toEqual(["Banco"]);
      const deviceId = d.client.wiring.deviceId()!;
      // The lost answer was applied; the refused one was not, and the device waits to be registered.
      expect((await devicesListed(acct)).includes(deviceId)).toBe(fault === "lost");
      expect(await d.store.getKv(KV.deviceRegistrationPending)).toBe(true);
      d.client.session.lock("manual");
      await d.client.session.unlockWithPassword(PASSWORD);
      await d.client.wiring.afterUnlock();
      expect(await d.store.getKv(KV.deviceRegistrationPending)).toBeNull();
      expect(await devicesListed(acct)).toContain(deviceId);
      d.client.dispose();
    }
  });

  it("a revoked device is still refused at sign-in", async () => {
    const acct = await accountWithCode();
    const d = await device(svc, null, { secretKeys: keptStore() });
    await svc.fail({ method: "POST", path: "/v1/devices", status: 401, code: "DEVICE_REVOKED" });
    expect(await failure(d.client.account.login({ email: acct.email, password: PASSWORD }))).toMatchObject({ code: "DEVICE_REVOKED" });
    d.client.dispose();
  });

  // Six sign-ins, each with its key derivation: a loaded machine needs more than the default.
  it("with each write's answer lost in turn, signing in again (or just going on) opens the codes", { timeout: 120_000 }, async () => {
    const acct = await accountWithCode();
    const signIn = async () => {
      const d = await device(svc, null, { secretKeys: keptStore() });
      const first = await d.client.account.login({ email: acct.email, password: PASSWORD }).then(
        (r) => r.status,
        (e: { code?: string }) => e.code,
      );
      await d.client.wiring.afterUnlock();
      return { d, first };
    };
    const cases = await lost.writesOf(async () => (await signIn()).d.client.dispose());
    expect(cases.map((c) => c.label)).toEqual(["POST /v1/auth/prelogin", "POST /v1/auth/login", "POST /v1/devices"]);
    for (const c of cases) {
      await svc.dropAnswer(c);
      await svc.forgetCalls();
      const { d, first } = await signIn();
      await lost.expectLost(c);
      // Only the calls the sign-in cannot go on without fail it; signing in again then works.
      const needed = ["POST /v1/auth/prelogin", "POST /v1/auth/login"].includes(c.label);
      expect(first, c.label).toEqual(needed ? "NETWORK" : "signed_in");
      if (needed) {
        expect((await d.client.account.login({ email: acct.email, password: PASSWORD })).status).toBe("signed_in");
      }
      expect(d.client.session.getSnapshot().status, c.label).toEqual("unlocked");
      expect((await d.client.vaults.listItems()).map((e) => e.item.issuer)).toEqual(["Banco"]);
      d.client.dispose();
    }
  });
});

// ---- the Secret Key switch ----

/** An account with a code and a combined passwords space with a login, on a device whose store outlives the page. */
async function world(fetch?: FetchFn) {
  const acct = await registerAccount(svc);
  const secretKeys = keptStore();
  const d = await device(svc, acct, { secretKeys, config: SPACE_FLAGS, ...(fetch ? { fetch } : {}) });
  const { kit } = await lost.furnish(acct, d, "combined");
  return { acct, d, secretKeys, kit };
}

type Switch = "enable" | "regenerate" | "disable";

/** Runs the switch as the page does; gives the kit to confirm and the Secret Key the user now holds. */
async function runSwitch(d: Device, which: Switch): Promise<{ code: string; secretKey: string | null; tail: string | null }> {
  const sk = d.client.secretKey;
  if (which === "disable") {
    const kit = await sk.disable(PASSWORD);
    return { code: kit.recoveryKitCode, secretKey: null, tail: null };
  }
  const kit = which === "enable" ? await sk.enable(PASSWORD) : await sk.regenerate(PASSWORD);
  return { code: kit.recoveryKitCode, secretKey: kit.secretKeyText, tail: kit.secretKeyTail };
}

/** The key on, its kit confirmed: where regenerating and turning off start. */
async function withKeyOn(w: Awaited<ReturnType<typeof world>>) {
  const on = await runSwitch(w.d, "enable");
  await w.d.client.secretKey.confirmKit(on.tail!);
  return on;
}

// Cases left open by a switch; the combined space's root rotation that turning the key on makes
// recognises a lost start or commit of its migration itself.
const STILL_OPEN: Record<Switch, string[]> = {
  enable: [],
  regenerate: [],
  disable: [],
};

describe("the Secret Key switch", () => {
  for (const which of ["enable", "regenerate", "disable"] as Switch[]) {
    it(`${which}: with each write's answer lost in turn, a retry (or a restart and unlock) ends with keys that open both spaces everywhere`, { timeout: 900_000 }, async () => {
      const honest = await world();
      if (which !== "enable") await withKeyOn(honest);
      const writes = await lost.writesOf(() => runSwitch(honest.d, which));
      honest.d.client.dispose();
      expect(writes.map((c) => c.label)).toContain("POST /v1/account/kdf");
      // The switch itself is also lost before a restart of the app; every other answer before a retry.
      const cases = writes.flatMap((c) => (c.label === "POST /v1/account/kdf" ? (["retry", "restart"] as const) : (["retry"] as const)).map((next) => ({ c, next })));
      const failed = await lost.failingCases(cases, ({ c, next }) => `${c.label} (${next})`, async ({ c, next }) => {
        const label = `${c.label} (${next})`;
        const w = await world();
        const before = which === "enable" ? null : await withKeyOn(w);
        await svc.dropAnswer(c);
        await svc.forgetCalls();
        let done = await runSwitch(w.d, which).catch((e: { code?: string }) => e.code ?? "failed");
        await lost.expectLost(c);
        let d = w.d;
        try {
          if (typeof done === "string") {
            expect(done, label).toEqual("NETWORK");
            if (next === "restart") {
              const tokens = (await d.client.api.getTokens())!;
              d.client.dispose();
              d = await device(svc, { ...w.acct, tokens }, { reopen: w.d, secretKeys: w.secretKeys, config: SPACE_FLAGS });
            }
            // The page offers the same action again (or "Continuar" for a journal).
            const journal = (await d.client.secretKey.status()).activation;
            done = journal ? await d.client.secretKey.continueActivation().then((k) => ({ code: k.recoveryKitCode, secretKey: k.secretKeyText, tail: k.secretKeyTail })) : await runSwitch(d, which);
          }
          const kit = done as Exclude<typeof done, string>;
          if (kit.tail) await d.client.secretKey.confirmKit(kit.tail);
          else await d.client.secretKey.kitConfirmed();
          expect((await d.client.secretKey.status()).activation, label).toBeNull();
          expect((await d.client.secretKey.status()).enabled, label).toEqual(which !== "disable");
          if (which === "regenerate") expect(kit.secretKey, label).not.toBe(before!.secretKey);
          expect(lost.accountTakesKit(w.acct, kit.code), label).toEqual(true);
          // This device opens with the password alone, and reads both spaces.
          d.client.session.lock("manual");
          await d.client.session.unlockWithPassword(PASSWORD);
          await d.client.wiring.afterUnlock();
          expect(await lost.readBoth(d), label).toEqual(BOTH);
          expect(await lost.secondDevice(w.acct, PASSWORD, kit.secretKey), label).toEqual(BOTH);
          expect(await d.client.account.pendingKeys.get(), label).toBeNull();
        } finally {
          d.client.dispose();
        }
      });
      expect(failed).toEqual(STILL_OPEN[which]);
    });
  }
});

describe("a combined space that does not open again under its new root", () => {
  it("turning the key on stops with a lost answer, and the retry goes on to the space's vaults without a second new root", { timeout: 120_000 }, async () => {
    const w = await world();
    try {
      // The grant after the commit, and the one asked for when opening the space again.
      await svc.dropAnswer({ method: "POST", path: "/v1/spaces/{spaceId}/grant/challenge", times: 2 });
      await svc.forgetCalls();
      await expect(runSwitch(w.d, "enable")).rejects.toMatchObject({ code: "NETWORK" });
      const kit = await w.d.client.secretKey.continueActivation();
      await w.d.client.secretKey.confirmKit(kit.secretKeyTail!);
      expect((await svc.calls()).filter((c) => c.method === "POST" && c.route === "/v1/spaces/{spaceId}/migrations")).toHaveLength(1);
      expect(lost.accountTakesKit(w.acct, kit.recoveryKitCode)).toBe(true);
      expect(await lost.readBoth(w.d)).toEqual(BOTH);
      expect(await lost.secondDevice(w.acct, PASSWORD, kit.secretKeyText)).toEqual(BOTH);
    } finally {
      w.d.client.dispose();
    }
  });
});

describe("a switch the transport sent again", () => {
  it("turning the key on, applied, then refused on the second send, keeps the new key and finishes on the retry", { timeout: 120_000 }, async () => {
    const w = await world();
    w.d.client.dispose();
    const tokens = (await w.d.client.api.getTokens())!;
    const d = await device(svc, { ...w.acct, tokens }, { reopen: w.d, secretKeys: w.secretKeys, config: SPACE_FLAGS, fetch: resending });
    try {
      await svc.dropAnswer({ method: "POST", path: "/v1/account/kdf" });
      await svc.forgetCalls();
      await expect(runSwitch(d, "enable"), "the refusal of the second send").rejects.toMatchObject({ code: "NETWORK" });
      expect((await svc.calls()).filter((c) => c.path === "/v1/account/kdf").map((c) => [c.status < 300, c.dropped])).toEqual([
        [true, true],
        [false, false],
      ]);
      const kit = await runSwitch(d, "enable");
      await d.client.secretKey.confirmKit(kit.tail!);
      expect(lost.accountTakesKit(w.acct, kit.code)).toBe(true);
      expect(await lost.secondDevice(w.acct, PASSWORD, kit.secretKey)).toEqual(BOTH);
    } finally {
      d.client.dispose();
    }
  });
});

// ---- the kit regeneration and the password change, which a combined space follows ----

const NEW_PASSWORD = "another long master password";

/** A restart of the app on the lock screen: the device's stores are all that is left of the run. */
async function restarted(w: Awaited<ReturnType<typeof world>>, d: Device): Promise<Device> {
  const tokens = (await d.client.api.getTokens())!;
  d.client.dispose();
  return device(svc, { ...w.acct, tokens }, { reopen: w.d, secretKeys: w.secretKeys, config: SPACE_FLAGS, unlock: false });
}

/** The cases of a flow: every write once, and the flow's own call once more before a restart of the app. */
const casesOf = (writes: LostAnswer[], main: string) => writes.flatMap((c) => (c.label === main ? (["retry", "restart"] as const) : (["retry"] as const)).map((next) => ({ c, next, label: `${c.label} (${next})` })));

/** The app killed just before each write is sent, and once its answer came. */
const killsOf = (writes: LostAnswer[]) => writes.flatMap((c) => (["before", "after"] as KillAt[]).map((at) => ({ c, at, label: `${c.label} (killed ${at})` })));

/** A world whose app is killed at call `c` while `flow` runs, then started again on the lock screen. */
async function killedIn(c: LostAnswer, at: KillAt, label: string, flow: (d: Device) => Promise<unknown>) {
  const killer = new Killer();
  const w = await world(killer.fetch);
  try {
    killer.arm(c, at);
    await killer.cut(() => flow(w.d), label);
  } catch (e) {
    w.d.client.dispose();
    throw e;
  }
  return { w, d: await restarted(w, w.d) };
}

/** After a new kit: it is the account's, it alone of the two opens the combined space, and both spaces open here and anywhere. */
async function expectNewKit(label: string, w: Awaited<ReturnType<typeof world>>, d: Device, kit: string) {
  expect(lost.accountTakesKit(w.acct, kit), label).toBe(true);
  d.client.session.lock("manual");
  await d.client.session.unlockWithPassword(PASSWORD);
  await d.client.wiring.afterUnlock();
  expect(await lost.readBoth(d), label).toEqual(BOTH);
  expect(lost.kitOpensSpace(w.acct, kit), label).toBe(true);
  expect(lost.kitOpensSpace(w.acct, w.kit), label).toBe(false);
  expect(await d.client.account.spaceFollow.get(), label).toBeNull();
  expect(await lost.secondDevice(w.acct, PASSWORD, null), label).toEqual(BOTH);
}

/** After a password change: the new password opens both spaces here and anywhere, the kit still opens the space, nothing is owed. */
async function expectNewPassword(label: string, w: Awaited<ReturnType<typeof world>>, d: Device) {
  d.client.session.lock("manual");
  await d.client.session.unlockWithPassword(NEW_PASSWORD);
  await d.client.wiring.afterUnlock();
  expect(await lost.readBoth(d), label).toEqual(BOTH);
  expect(await d.client.account.pendingKeys.get(), label).toBeNull();
  expect(await d.client.account.spaceFollow.get(), label).toBeNull();
  expect(lost.accountTakesKit(w.acct, w.kit), label).toBe(true);
  expect(lost.kitOpensSpace(w.acct, w.kit), label).toBe(true);
  expect(await lost.secondDevice(w.acct, NEW_PASSWORD, null), label).toEqual(BOTH);
}

describe("a new recovery kit", () => {
  const regenerate = (d: Device) => d.client.account.regenerateRecoveryKit(PASSWORD);
  let writes: LostAnswer[] = [];
  beforeAll(async () => {
    const honest = await world();
    writes = await lost.writesOf(() => regenerate(honest.d));
    honest.d.client.dispose();
  });

  it("with each write's answer lost in turn, the kit shown after a retry is the account's and the only one that opens the combined space", { timeout: 900_000 }, async () => {
    expect(writes.map((c) => c.label)).toEqual(expect.arrayContaining(["PUT /v1/account/recovery-kit", "PUT /v1/spaces/{spaceId}/wrappers/{wrapperId}"]));
    const failed = await lost.failingCases(casesOf(writes, "PUT /v1/account/recovery-kit"), (x) => x.label, async ({ c, next, label }) => {
      const w = await world();
      let d = w.d;
      try {
        await svc.dropAnswer(c);
        await svc.forgetCalls();
        let kit = await regenerate(d).then((k) => k.recoveryKitCode, (e: { code?: string }) => e.code ?? "failed");
        await lost.expectLost(c);
        if (!kit.includes("-")) {
          expect(kit, label).toBe("NETWORK");
          if (next === "restart") {
            d = await restarted(w, d);
            await d.client.session.unlockWithPassword(PASSWORD);
            await d.client.wiring.afterUnlock();
          }
          // The page offers «Generar kit nuevo» again.
          kit = (await regenerate(d)).recoveryKitCode;
        }
        await expectNewKit(label, w, d, kit);
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });

  it("killed before or after each write, the app started again and a kit made again is the account's and the only one that opens the combined space", { timeout: 900_000 }, async () => {
    const failed = await lost.failingCases(killsOf(writes), (x) => x.label, async ({ c, at, label }) => {
      const { w, d } = await killedIn(c, at, label, regenerate);
      try {
        await d.client.session.unlockWithPassword(PASSWORD);
        await d.client.wiring.afterUnlock();
        // No kit was shown: the user makes one again.
        await expectNewKit(label, w, d, (await regenerate(d)).recoveryKitCode);
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });
});

describe("changing the master password", () => {
  const MAIN = "POST /v1/account/password";
  const change = (d: Device) => d.client.account.changePassword({ currentPassword: PASSWORD, newPassword: NEW_PASSWORD });
  let writes: LostAnswer[] = [];
  beforeAll(async () => {
    const honest = await world();
    writes = await lost.writesOf(() => change(honest.d));
    honest.d.client.dispose();
  });

  it("with each write's answer lost in turn, a retry (or a restart) ends with the new password opening both spaces here and on a new device", { timeout: 900_000 }, async () => {
    expect(writes.map((c) => c.label)).toEqual(expect.arrayContaining([MAIN, "PUT /v1/spaces/{spaceId}/wrappers/{wrapperId}"]));
    const failed = await lost.failingCases(casesOf(writes, MAIN), (x) => x.label, async ({ c, next, label }) => {
      const w = await world();
      let d = w.d;
      try {
        await svc.dropAnswer(c);
        await svc.forgetCalls();
        const first = await change(d).then(() => "done", (e: { code?: string }) => e.code ?? "failed");
        await lost.expectLost(c);
        if (first !== "done") {
          expect(first, label).toBe("NETWORK");
          // The page keeps both fields for «Cambiar y cerrar otras sesiones»; or the app is closed and opened again.
          if (next === "retry") await change(d);
          else d = await restarted(w, d);
        }
        await expectNewPassword(label, w, d);
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });

  it("killed before or after each write, the lock screen then opens with the password the account has, and the change ends with the new one opening both spaces", { timeout: 900_000 }, async () => {
    const main = writes.findIndex((c) => c.label === MAIN);
    const failed = await lost.failingCases(killsOf(writes), (x) => x.label, async ({ c, at, label }) => {
      const { w, d } = await killedIn(c, at, label, change);
      try {
        const applied = writes.indexOf(c) > main || (writes.indexOf(c) === main && at === "after");
        // The user tries the new password first; the old one still opens a change that never reached the service.
        const opened = await d.client.session.unlockWithPassword(NEW_PASSWORD).then(() => true, () => false);
        expect(opened, label).toBe(applied);
        if (!opened) {
          await d.client.session.unlockWithPassword(PASSWORD);
          await d.client.wiring.afterUnlock();
          await change(d);
        }
        await expectNewPassword(label, w, d);
      } finally {
        d.client.dispose();
      }
    });
    expect(failed).toEqual([]);
  });
});
