import "fake-indexeddb/auto";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startTestService, type LostAnswer, type TestService } from "../../../fake-service/testing";
import { MemorySecretKeyStore, type SecretKeyStore } from "../session/adapters";
import { KV } from "../store/keys";
import { PASSWORD, device, failure, registerAccount, type TestAccount } from "../sync/fixture";

// Each state-changing call of a flow has its answer lost in turn (the service applied it, the client
// saw a network error); the user then does what they would do next, and nothing is lost.

const SECRET = new TextEncoder().encode("12345678901234567890");

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc?.close();
});
beforeEach(async () => {
  await svc.control("DELETE", "/__control/drop-answers");
});

/** The OS credential store, which outlives the page. */
function keptStore(): SecretKeyStore {
  const inner = new MemorySecretKeyStore();
  return { memoryOnly: false, get: (e) => inner.get(e), set: (e, k, v) => inner.set(e, k, v), delete: (e) => inner.delete(e) };
}

/** The writes `steps` makes, each as the rule that loses its answer alone. */
async function writesOf(steps: () => Promise<unknown>): Promise<LostAnswer[]> {
  await svc.forgetCalls();
  await steps();
  return svc.writeCalls();
}

/** Fails the test when the rule armed for a case lost no answer: the case would show nothing. */
async function expectLost(c: LostAnswer): Promise<void> {
  const lost = (await svc.calls()).filter((x) => x.dropped).map((x) => `${x.method} ${x.route ?? x.path}`);
  expect(lost, c.label).toEqual([`${c.method} ${c.path}`]);
}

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

  it("with each write's answer lost in turn, signing in again (or just going on) opens the codes", async () => {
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
    const cases = await writesOf(async () => (await signIn()).d.client.dispose());
    expect(cases.map((c) => c.label)).toEqual(["POST /v1/auth/prelogin", "POST /v1/auth/login", "POST /v1/devices"]);
    for (const c of cases) {
      await svc.dropAnswer(c);
      await svc.forgetCalls();
      const { d, first } = await signIn();
      await expectLost(c);
      // Only the calls the sign-in cannot go on without fail it; signing in again then works.
      const needed = ["POST /v1/auth/prelogin", "POST /v1/auth/login"].includes(c.label);
      expect([c.label, first]).toEqual([c.label, needed ? "NETWORK" : "signed_in"]);
      if (needed) {
        expect((await d.client.account.login({ email: acct.email, password: PASSWORD })).status).toBe("signed_in");
      }
      expect([c.label, d.client.session.getSnapshot().status]).toEqual([c.label, "unlocked"]);
      expect((await d.client.vaults.listItems()).map((e) => e.item.issuer)).toEqual(["Banco"]);
      d.client.dispose();
    }
  });
});
