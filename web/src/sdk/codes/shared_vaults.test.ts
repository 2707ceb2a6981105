import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { confirmMatch, person as createPerson, type Person } from "../orgs/people_fixture";
import { device } from "../sync/fixture";
import { decodeRecord } from "./record_codec";

// Several accounts meet on the local service in each test: registering them is slow on a busy machine.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 60_000 });

let service: TestService;

beforeAll(async () => {
  service = await startTestService();
});

afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");

const person = () => createPerson(service);

/** A verifies B's safety number (as the member dialog does after a match). */
const verify = (a: Person, b: Person) => confirmMatch(a, b.id);

interface ServerItem {
  itemId: string;
  version: number;
  keyEpoch: number;
  deleted: boolean;
  blob: string;
}

const serverItems = async (vaultId: string) => (await service.control<{ items: ServerItem[] }>("GET", `/__control/vaults/${vaultId}/items`)).items;

async function teamVault(a: Person): Promise<string> {
  return a.d.client.vaults.createSharedVault({ name: "Clientes", type: "team", orgId: "org-label" });
}

describe("a shared codes vault between accounts", () => {
  it("goes to a verified member only; the member reads the codes, and a removal moves the key to a new epoch", async () => {
    const [ana, bea] = [await person(), await person()];
    const vaultId = await teamVault(ana);
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ name: "Clientes", requireVerifiedMembers: true, memberCount: 1, newFoldersPrivate: true });

    const puts = () => service.hits(`PUT /v1/vaults/${vaultId}/members/${bea.id.userId}`);
    await expect(ana.d.client.vaults.grantMember(vaultId, bea.id, "manager")).rejects.toMatchObject({
      code: "MEMBER_NOT_VERIFIED",
      message: "This vault requires a verified safety number before sharing its key",
      details: { userIds: [bea.id.userId] },
    });
    expect(await puts()).toBe(0);

    await verify(ana, bea);
    expect(await ana.d.client.vaults.grantMember(vaultId, bea.id, "manager")).toEqual({ userId: bea.id.userId, status: "granted" });
    const ref = await ana.d.client.vaults.createItem(vaultId, { issuer: "Banco", account: "ana", secret: SECRET });
    await ana.d.sync.flush({ force: true });

    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Banco"]);
    const beaOldKey = bea.d.client.wiring.directory.vaultKey(vaultId, 1)!.slice();
    expect(await ana.d.client.vaults.manifestMembers(vaultId)).toEqual(
      expect.arrayContaining([expect.objectContaining({ userId: bea.id.userId, role: "manager" }), expect.objectContaining({ userId: ana.id.userId, role: "owner" })]),
    );

    expect(await ana.d.client.vaults.removeAndRotate(vaultId, bea.id.userId)).toEqual({ keyEpoch: 2 });
    const after = await ana.d.client.vaults.createItem(vaultId, { issuer: "Nuevo", secret: SECRET });
    await ana.d.sync.flush({ force: true });
    const items = await serverItems(vaultId);
    expect(items.every((i) => i.keyEpoch === 2)).toBe(true);
    const written = items.find((i) => i.itemId === after.itemId)!;
    expect(() => decodeRecord(beaOldKey, { vaultId, itemId: written.itemId, version: written.version, keyEpoch: 2 }, written.blob)).toThrow();
    expect((await ana.d.client.vaults.itemSignature(ref))?.state).toBe("valid");
    expect(await ana.d.client.vaults.manifestMembers(vaultId)).toEqual([expect.objectContaining({ userId: ana.id.userId })]);

    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.list()).some((v) => v.vaultId === vaultId)).toBe(false);
  });
});

/** A team vault of Ana's that Bea (verified) and any others given share as managers. */
async function sharedWith(ana: Person, ...others: Person[]): Promise<string> {
  const vaultId = await teamVault(ana);
  for (const o of others) {
    await verify(ana, o);
    await ana.d.client.vaults.grantMember(vaultId, o.id, "manager");
  }
  for (const i of [1, 2, 3]) await ana.d.client.vaults.createItem(vaultId, { issuer: `Código ${i}`, secret: SECRET });
  await ana.d.sync.flush({ force: true });
  return vaultId;
}

const commitPath = (vaultId: string) => `/v1/vaults/${vaultId}/rotations/*/commit`;
const listedIds = async (p: Person, vaultId: string) => ((await p.d.client.api.listVaultMembers<{ userId: string }>(vaultId)).members ?? []).map((m) => m.userId).sort();

describe("key rotation", () => {
  it("interrupted after the rotation request, it resumes on a reloaded device and commits", async () => {
    const [ana, bea] = [await person(), await person()];
    const vaultId = await sharedWith(ana, bea);
    await service.fail({ path: commitPath(vaultId), method: "POST", status: 503, code: "UNAVAILABLE" });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, bea.id.userId)).rejects.toMatchObject({ status: 503 });
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ state: "rotating", keyEpoch: 1 });

    const reloaded = await device(service, ana.acct, { reopen: ana.d });
    expect(await reloaded.client.vaults.completePendingRotations()).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "resume" }], blocked: [] });
    expect((await serverItems(vaultId)).map((i) => i.keyEpoch)).toEqual([2, 2, 2]);
    expect((await reloaded.client.vaults.listItems(vaultId)).map((c) => c.item.issuer).sort()).toEqual(["Código 1", "Código 2", "Código 3"]);
  });

  it("ITEMS_PENDING three times fails with it; twice, then the commit goes through", async () => {
    const [ana, bea] = [await person(), await person()];
    const vaultId = await sharedWith(ana, bea);
    await service.fail({ path: commitPath(vaultId), method: "POST", status: 409, code: "ITEMS_PENDING", times: 3 });
    await expect(ana.d.client.vaults.rotateKey(vaultId)).rejects.toMatchObject({ code: "ITEMS_PENDING" });
    expect(await service.hits(`POST /v1/vaults/${vaultId}/rotations`)).toBe(1);

    await service.fail({ path: commitPath(vaultId), method: "POST", status: 409, code: "ITEMS_PENDING", times: 2 });
    expect(await ana.d.client.vaults.resumeRotation(vaultId)).toEqual({ keyEpoch: 2 });
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ state: null, keyEpoch: 2 });
    await bea.d.sync.syncNow();
    expect(await bea.d.client.vaults.listItems(vaultId)).toHaveLength(3);
  });

  it("an expired rotation whose member list the service extended is started again without a key for them", async () => {
    const [ana, bea, cruz] = [await person(), await person(), await person()];
    const vaultId = await sharedWith(ana, bea);
    await service.fail({ path: commitPath(vaultId), method: "POST", status: 503, code: "UNAVAILABLE" });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, bea.id.userId)).rejects.toMatchObject({ status: 503 });
    await service.control("POST", `/__control/vaults/${vaultId}/rotation`, { expire: true, inject: [bea.id.userId, cruz.id.userId] });
    expect(await ana.d.client.vaults.rotationStatus(vaultId)).toMatchObject({ expired: true, memberUserIds: expect.arrayContaining([bea.id.userId, cruz.id.userId]) });

    expect(await ana.d.client.vaults.resumeRotation(vaultId)).toEqual({ keyEpoch: 2 });
    expect(await listedIds(ana, vaultId)).toEqual([ana.id.userId]);
    for (const p of [bea, cruz]) {
      await p.d.sync.syncNow();
      expect((await p.d.client.vaults.list()).some((v) => v.vaultId === vaultId)).toBe(false);
    }
  });

  it("a rotation blocked by an unverified member is reported again without a try until asked to retry", async () => {
    const [ana, bea, cruz] = [await person(), await person(), await person()];
    const vaultId = await teamVault(ana);
    await ana.d.client.vaults.setVaultPolicy(vaultId, { requireVerifiedMembers: false });
    for (const p of [bea, cruz]) await ana.d.client.vaults.grantMember(vaultId, p.id, "viewer");
    expect(await ana.d.client.vaults.setVaultPolicy(vaultId, { requireVerifiedMembers: true })).toEqual({ requireVerifiedMembers: true });
    expect(await ana.d.client.vaults.membersNeedingVerification(vaultId)).toEqual(expect.arrayContaining([bea.id, cruz.id]));
    await ana.d.client.api.request("DELETE", `/v1/vaults/${vaultId}/members/${cruz.id.userId}`);
    await ana.d.sync.syncNow();

    const blocked = { rotated: [], blocked: [{ vaultId, code: "MEMBER_NOT_VERIFIED", userIds: [bea.id.userId] }] };
    expect(await ana.d.client.vaults.completePendingRotations()).toEqual(blocked);
    const tries = await service.hits(`GET /v1/vaults/${vaultId}/members`);
    await verify(ana, bea);
    expect(await ana.d.client.vaults.completePendingRotations()).toEqual(blocked);
    expect(await service.hits(`GET /v1/vaults/${vaultId}/members`)).toBe(tries);
    expect(await ana.d.client.vaults.completePendingRotations({ retryBlocked: true })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    expect(await listedIds(ana, vaultId)).toEqual([ana.id.userId, bea.id.userId].sort());
  });
});

describe("members and the policy", () => {
  it("a grant the service answers as done but never applies is caught and raised", async () => {
    const [ana, bea] = [await person(), await person()];
    const vaultId = await teamVault(ana);
    await verify(ana, bea);
    await service.control("POST", `/__control/vaults/${vaultId}/drop-grants`, { times: 1 });
    await expect(ana.d.client.vaults.grantMember(vaultId, bea.id, "viewer")).rejects.toMatchObject({ code: "GRANT_IGNORED", message: "The server did not apply the grant" });
    expect((await ana.d.client.alerts()).filter((a) => a.kind === "grant_ignored")).toEqual([expect.objectContaining({ vaultId, detail: `${vaultId}/${bea.id.userId}` })]);
  });

  it.each([
    ["granting oneself", (a: Person, v: string) => a.d.client.vaults.grantMember(v, a.id, "viewer"), "INVALID_INPUT", "You are already a member"],
    ["an unknown vault", (a: Person, _v: string, b: Person) => a.d.client.vaults.grantMember("nope", b.id, "viewer"), "VAULT_NOT_FOUND", "Unknown vault"],
    ["a grant demanding verification", (a: Person, v: string, b: Person) => a.d.client.vaults.grantMember(v, b.id, "viewer", { requireVerified: true }), "MEMBER_NOT_VERIFIED", "This vault requires a verified safety number before sharing its key"],
    ["removing the owner", (a: Person, v: string) => a.d.client.vaults.removeAndRotate(v, a.id.userId), "ROLE", "The owner cannot be removed"],
    ["a policy for the personal vault", (a: Person) => a.d.client.vaults.setVaultPolicy(a.acct.personal.vaultId, { requireVerifiedMembers: true }), "INVALID_INPUT", "Personal vaults have no sharing policy"],
  ])("%s is refused before any request", async (_name, call, code, message) => {
    const [ana, bea] = [await person(), await person()];
    const vaultId = await teamVault(ana);
    await ana.d.client.vaults.setVaultPolicy(vaultId, { requireVerifiedMembers: false });
    const before = await service.hits(`PUT /v1/vaults/${vaultId}/members/${bea.id.userId}`);
    await expect(call(ana, vaultId, bea)).rejects.toMatchObject({ code, message });
    expect(await service.hits(`PUT /v1/vaults/${vaultId}/members/${bea.id.userId}`)).toBe(before);
    expect(await service.hits(`DELETE /v1/vaults/${vaultId}/members/${ana.id.userId}`)).toBe(0);
  });

  it("signAll signs the records written before signatures, once", async () => {
    const ana = await person();
    const vaultId = await teamVault(ana);
    const key = ana.d.client.wiring.directory.vaultKey(vaultId, 1)!;
    const { encryptRecord } = await import("./record_codec");
    const { encodeOtpRecord } = await import("./otp_record");
    const { newOtpItem } = await import("./otp_item");
    const items = ["l1", "l2"].map((itemId) => ({
      itemId,
      baseVersion: 0,
      version: 1,
      keyEpoch: 1,
      deleted: false,
      blob: encryptRecord(key, { vaultId, itemId, version: 1, keyEpoch: 1 }, { ...encodeOtpRecord(newOtpItem({ issuer: itemId, secret: SECRET }, Date.now())), updatedByDevice: "old" }),
    }));
    await ana.d.client.api.batchItems(vaultId, { items });
    await ana.d.client.vaults.createItem(vaultId, { issuer: "signed", secret: SECRET });
    await ana.d.sync.syncNow();
    expect((await ana.d.client.vaults.itemSignature({ vaultId, itemId: "l1" }))?.state).toBe("legacy");

    expect(await ana.d.client.vaults.signAll(vaultId)).toEqual({ signed: 2, skipped: 0, failed: 0 });
    expect((await ana.d.client.vaults.itemSignature({ vaultId, itemId: "l1" }))).toMatchObject({ state: "valid", reason: "resign", signerId: ana.id.userId });
    expect(await ana.d.client.vaults.signAll(vaultId)).toEqual({ signed: 0, skipped: 0, failed: 0 });
    const fresh = await device(service, ana.acct);
    await fresh.sync.syncNow();
    expect((await fresh.client.vaults.itemSignature({ vaultId, itemId: "l2" }))?.state).toBe("valid");
  });
});
