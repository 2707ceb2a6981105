import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { confirmMatch, person as createPerson, type Person } from "../orgs/people_fixture";
import { approveAfterWords, askForHelp, recoveryOf, signInAndRead, verifiedContacts } from "../recovery/contacts_fixture";
import { decodeRecord } from "./record_codec";

// A removed member against a service that lies about the removal: two admins' devices and the removed
// member's own, each a client of its own on the local service.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");
const person = () => createPerson(service);
const control = (path: string, body: unknown) => service.control("POST", path, body);
const stored = (vaultId: string) => service.service.vaults.vaults.get(vaultId)!;

/** Ana's team vault with Bea (admin) and Mia (manager), each verified by Ana; every device has synced it. */
async function sharedVault() {
  const [ana, bea, mia] = [await person(), await person(), await person()];
  const vaultId = await ana.d.client.vaults.createSharedVault({ name: "Clientes", type: "team", orgId: "org-label" });
  for (const [p, role] of [[bea, "admin"], [mia, "manager"]] as const) {
    await confirmMatch(ana, p.id);
    await ana.d.client.vaults.grantMember(vaultId, p.id, role);
  }
  await ana.d.client.vaults.createItem(vaultId, { issuer: "Antes", secret: SECRET });
  await ana.d.sync.flush({ force: true });
  for (const p of [bea, mia]) await p.d.sync.syncNow();
  await confirmMatch(bea, ana.id);
  await confirmMatch(bea, mia.id);
  return { ana, bea, mia, vaultId };
}

const issuers = async (p: Person, vaultId: string) => {
  await p.d.sync.syncNow();
  return (await p.d.client.vaults.listItems(vaultId).catch(() => [])).map((c) => c.item.issuer).sort();
};

/**
 * After the removal: a code written at the new epoch opens for the kept admin and not for the removed member,
 * whose client holds no key of that epoch and whose old key does not open it.
 */
async function cutOff(writer: Person, kept: Person, removed: Person, vaultId: string, epoch: number) {
  const oldKey = removed.d.client.wiring.directory.vaultKey(vaultId, epoch - 1)?.slice() ?? null;
  const ref = await writer.d.client.vaults.createItem(vaultId, { issuer: "Después", secret: SECRET });
  await writer.d.sync.flush({ force: true });
  const after = stored(vaultId).items.get(ref.itemId)!;
  expect([stored(vaultId).keyEpoch, after.keyEpoch]).toEqual([epoch, epoch]);
  expect(await issuers(kept, vaultId)).toEqual(["Antes", "Después"]);
  expect(await issuers(removed, vaultId)).toEqual([]);
  expect(removed.d.client.wiring.directory.isUnlocked()).toBe(true);
  expect(removed.d.client.wiring.directory.vaultKey(vaultId, epoch)).toBeNull();
  expect(stored(vaultId).members.has(removed.id.userId)).toBe(false);
  if (oldKey) expect(() => decodeRecord(oldKey, { vaultId, itemId: after.itemId, version: after.version, keyEpoch: epoch }, after.blob)).toThrow();
}

describe("a removed member against a lying service", () => {
  it("the service takes the removal, fails the key change and lists them again: the admin's next automatic rotation gives them nothing", async () => {
    const { ana, bea, mia, vaultId } = await sharedVault();
    await control(`/__control/vaults/${vaultId}/keep-removed`, { on: true });
    await service.fail({ path: `/v1/vaults/${vaultId}/rotations`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).rejects.toMatchObject({ status: 503 });
    expect(stored(vaultId).members.has(mia.id.userId)).toBe(true);

    // The console's upkeep on Ana's device: the rotation the removal asked for.
    expect(await ana.d.client.vaults.completePendingRotations()).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    await cutOff(ana, bea, mia, vaultId, 2);
    expect((await ana.d.client.alerts()).some((a) => a.kind === "unsigned_member" && a.vaultId === vaultId)).toBe(true);
  });

  it("another admin resumes the half-done rotation the service expired and extended with them, from a membership older than the removal: the rotation's own manifest bounds it", async () => {
    const { ana, bea, mia, vaultId } = await sharedVault();
    const before = { manifest: stored(vaultId).manifest!, manifestSig: stored(vaultId).manifestSig! };
    await service.fail({ path: `/v1/vaults/${vaultId}/rotations/*/commit`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).rejects.toMatchObject({ status: 503 });

    // Bea's device is shown the membership from before the removal, and the rotation as expired, Mia among its members.
    await control(`/__control/vaults/${vaultId}/manifest`, before);
    await control(`/__control/vaults/${vaultId}/rotation`, { expire: true, inject: [mia.id.userId] });
    await bea.d.sync.syncNow();
    expect(await bea.d.client.vaults.completePendingRotations()).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "resume" }], blocked: [] });
    await cutOff(bea, ana, mia, vaultId, 2);
    // Ana's device follows the chain: the exclusion, then the rotation's manifest.
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ keyEpoch: 2, blocked: false });
  });

  it("a rotation's member list that does not verify, or is missing, stops the resume before any key is boxed", async () => {
    const { ana, bea, mia, vaultId } = await sharedVault();
    await service.fail({ path: `/v1/vaults/${vaultId}/rotations/*/commit`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).rejects.toMatchObject({ status: 503 });
    await control(`/__control/vaults/${vaultId}/rotation`, { expire: true, inject: [mia.id.userId] });
    const rotation = stored(vaultId).rotation!;
    const starts = () => service.hits(`POST /v1/vaults/${vaultId}/rotations`);
    const before = await starts();
    // A signature that no longer checks out, then none at all.
    const sig = Buffer.from(rotation.manifestSig!, "base64url");
    sig[0]! ^= 0x01;
    for (const [lie, code] of [[{ manifestSig: sig.toString("base64url") }, "SIGNATURE_INVALID"], [{ manifest: null, manifestSig: null }, "MANIFEST_UNVERIFIED"]] as const) {
      Object.assign(rotation, lie);
      await expect(bea.d.client.vaults.resumeRotation(vaultId)).rejects.toMatchObject({ code });
    }
    expect(await starts()).toBe(before);
    expect((await bea.d.client.alerts()).filter((a) => a.kind === "manifest_invalid").map((a) => a.detail).sort()).toEqual(["rotation: MANIFEST_UNVERIFIED", "rotation: SIGNATURE_INVALID"]);
  });

  it("a service that answers the exclusion as done and keeps the old membership stops the removal before the member is deleted", async () => {
    const { ana, mia, vaultId } = await sharedVault();
    await control(`/__control/vaults/${vaultId}/drop-manifests`, { times: 1 });
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).rejects.toMatchObject({ code: "REMOVAL_IGNORED" });
    expect(await service.hits(`DELETE /v1/vaults/${vaultId}/members/${mia.id.userId}`)).toBe(0);
    expect((await ana.d.client.alerts()).filter((a) => a.kind === "removal_ignored")).toEqual([expect.objectContaining({ vaultId, detail: `${vaultId}/${mia.id.userId}` })]);
    // Asked again with an honest answer, the removal goes through.
    expect(await ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).toEqual({ keyEpoch: 2 });
  });
});

describe("a member whose identity moved", () => {
  it("after a recovery with trusted contacts, the next key change stops and names them; once compared again and re-wrapped, it gives them the new key", async () => {
    const { ana, bea, mia, vaultId } = await sharedVault();
    const { ordered, contacts } = await verifiedContacts(service, { email: bea.acct.email, recovery: recoveryOf(bea.d) }, 2);
    await recoveryOf(bea.d).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });
    const { lost, pending, words } = await askForHelp(service, { acct: bea.acct, dev: bea.d });
    for (const c of contacts) await approveAfterWords(c, pending, [words]);
    await recoveryOf(lost).completeRecovery(pending, "otra contraseña maestra nueva");
    const back = await signInAndRead(service, bea.acct.email, "otra contraseña maestra nueva");

    // Mia is removed; the rotation meets Bea under her new identity and stops before any key is boxed.
    await expect(ana.d.client.vaults.removeAndRotate(vaultId, mia.id.userId)).rejects.toMatchObject({ code: "KEY_CHANGED", details: { userIds: [bea.id.userId] } });
    expect(stored(vaultId).rotation).toBeNull();
    expect(await ana.d.client.vaults.completePendingRotations()).toEqual({ rotated: [], blocked: [{ vaultId, code: "KEY_CHANGED", userIds: [bea.id.userId] }] });

    // Ana compares Bea's new number and re-wraps the vault to it; the key change then goes through with her in it.
    const listed = (await ana.d.client.api.listVaultMembers<{ userId: string; identityVersion: number; pkX25519: string; pkEd25519: string }>(vaultId)).members!.find((m) => m.userId === bea.id.userId)!;
    expect(listed.identityVersion).toBe(2);
    const now = { userId: listed.userId, identityVersion: listed.identityVersion, pkX25519: listed.pkX25519, pkEd25519: listed.pkEd25519 };
    await ana.d.client.family.rewrapMember(vaultId, now);
    expect((await ana.d.client.vaults.manifestMembers(vaultId)).find((m) => m.userId === bea.id.userId)?.identityVersion).toBe(2);
    expect(await ana.d.client.vaults.completePendingRotations({ retryBlocked: true })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    const ref = await ana.d.client.vaults.createItem(vaultId, { issuer: "Después", secret: SECRET });
    await ana.d.sync.flush({ force: true });
    await back.d.sync.syncNow();
    expect((await back.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer).sort()).toEqual(["Antes", "Después"]);
    expect(stored(vaultId).items.get(ref.itemId)?.keyEpoch).toBe(2);
  });
});
