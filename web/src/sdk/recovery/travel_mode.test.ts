import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import type { FetchFn } from "../api/api_client";
import { KV } from "../store/keys";
import { PASSWORD, device, failure, registerAccount, type Device, type TestAccount } from "../sync/fixture";
import type { TravelModeService } from "./travel_mode";

let svc: TestService;
beforeAll(async () => {
  svc = await startTestService();
});
afterAll(async () => {
  await svc.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");
const CONFIG = { "flags.travelMode.enabled": true };
const travel = (d: Device) => (d.client as unknown as { travel: TravelModeService }).travel;
const issuers = async (d: Device) => (await d.client.vaults.listItems()).map((e) => e.item.issuer).sort();

/** An account with a personal vault marked safe for travel and a team vault that is not, each with a code. */
async function traveller(extra: { fetch?: FetchFn } = {}): Promise<{ acct: TestAccount; a: Device; b: Device; team: string }> {
  const acct = await registerAccount(svc);
  const { vaultId: team } = await acct.addVault("team");
  const a = await device(svc, acct, { config: CONFIG, ...extra });
  const b = await device(svc, acct, { config: CONFIG });
  await a.sync.engine.syncAll();
  await a.client.vaults.createItem(acct.personal.vaultId, { issuer: "Banco", secret: SECRET });
  await a.client.vaults.createItem(team, { issuer: "Trabajo", secret: SECRET });
  await a.sync.engine.flush({ force: true });
  await travel(a).setSafeForTravel(acct.personal.vaultId, true);
  await b.sync.engine.syncAll();
  expect(await issuers(b)).toEqual(["Banco", "Trabajo"]);
  return { acct, a, b, team };
}

describe("travel mode", () => {
  it("refuses to start over unsynced changes, hides what is not safe on every device, and brings it back after the wait", { timeout: 180_000 }, async () => {
    const { acct, a, b, team } = await traveller();
    expect(travel(a).available).toBe(true);

    // A change to the team vault still queued: turning travel mode on would lose it.
    a.net.offline = true;
    await a.client.vaults.createItem(team, { issuer: "Sin enviar", secret: SECRET });
    await a.sync.flush();
    expect(await a.store.listOutbox()).toMatchObject([{ vaultId: team }]);
    a.net.offline = false;
    const refused = await failure(travel(a).enable(PASSWORD));
    expect(refused).toMatchObject({ code: "TRAVEL_PENDING_WRITES", message: "Sync the pending changes before turning on travel mode", details: { vaultIds: [team] } });
    expect((await travel(a).status()).active).toBe(false);
    await a.sync.engine.flush({ force: true });

    const heard: unknown[] = [];
    travel(a).on((s) => heard.push(s));
    await travel(a).enable(PASSWORD);
    const status = await travel(a).status();
    expect(status).toMatchObject({ active: true, waitHours: 24, disableAt: null });
    expect(travel(a).state()).toEqual({ active: true, since: status.since });
    expect(heard).toEqual([{ active: true, since: status.since }]);
    expect(await a.store.getKv(KV.travelState)).toEqual({ since: status.since, confirmed: true });
    // Gone from this device: the store, the cache of codes and the keys in memory.
    expect(await a.store.getVault(team)).toBeNull();
    expect(await a.store.listItems(team)).toEqual([]);
    expect(a.client.session.core.getVaultKey(team, 1)).toBeNull();
    expect(await issuers(a)).toEqual(["Banco"]);

    // The other device drops it at its next sync.
    await b.sync.engine.syncAll();
    expect(await issuers(b)).toEqual(["Banco"]);
    expect(await b.store.getVault(team)).toBeNull();

    // Turned off from the other device after the waiting period, which can be cancelled and asked again.
    expect((await travel(b).requestDisable(PASSWORD)).disableAt).toEqual(expect.any(String));
    await travel(b).cancelDisable();
    expect((await travel(b).status()).disableAt).toBeNull();
    await travel(b).requestDisable(PASSWORD);
    await svc.advance(23 * 3_600_000);
    await b.sync.engine.syncAll();
    expect(travel(b).state().active).toBe(true);
    await svc.advance(3_600_000);
    await b.sync.engine.syncAll();
    expect(travel(b).state()).toEqual({ active: false });
    expect(await b.store.getKv(KV.travelState)).toBeNull();
    expect(await issuers(b)).toEqual(["Banco", "Sin enviar", "Trabajo"]);
    await a.sync.engine.syncAll();
    await a.sync.engine.syncAll();
    expect(await issuers(a)).toEqual(["Banco", "Sin enviar", "Trabajo"]);
    expect(heard.at(-1)).toEqual({ active: false });
  });

  it("ends at once with the recovery kit, never with a mistyped or another kit; a lost acknowledgement is sent again", { timeout: 180_000 }, async () => {
    let dropAck = true;
    const acks: string[] = [];
    const flaky: FetchFn = async (input, init) => {
      if (String(input).endsWith("/v1/account/travel-mode/ack")) {
        acks.push(dropAck ? "dropped" : "sent");
        if (dropAck) return Promise.reject(new TypeError("connection reset"));
      }
      return fetch(input, init);
    };
    const { a, b, team } = await traveller({ fetch: flaky });
    const replaced = await a.client.account.regenerateRecoveryKit(PASSWORD);
    const current = await b.client.account.regenerateRecoveryKit(PASSWORD);

    // The acknowledgement is lost: the state stays unconfirmed, and the next listing sends it again.
    await travel(a).enable(PASSWORD).catch(() => undefined);
    const since = (await travel(a).status()).since;
    expect(await a.store.getKv(KV.travelState)).toEqual({ since, confirmed: false });
    expect(await a.store.getVault(team)).toBeNull();
    dropAck = false;
    await a.sync.engine.syncAll();
    expect(await a.store.getKv(KV.travelState)).toEqual({ since, confirmed: true });
    expect(acks.at(-1)).toBe("sent");

    const challenges = () => svc.hits("POST /v1/account/travel-mode/disable/kit-challenge");
    expect(await failure(travel(a).disableWithKit({ kitCode: "not a kit", password: PASSWORD }))).toMatchObject({ code: "INVALID_KIT_CODE" });
    expect(await challenges()).toBe(0);
    expect(await failure(travel(a).disableWithKit({ kitCode: replaced.recoveryKitCode, password: PASSWORD }))).toMatchObject({ code: "TRAVEL_PROOF_INVALID" });
    expect((await travel(a).status()).active).toBe(true);
    await travel(a).disableWithKit({ kitCode: current.recoveryKitCode.toLowerCase(), password: PASSWORD });
    expect(await challenges()).toBe(2);
    expect(travel(a).state()).toEqual({ active: false });
    expect(await issuers(a)).toEqual(["Banco", "Trabajo"]);
  });
});
