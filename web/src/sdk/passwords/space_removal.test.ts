import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { team } from "../orgs/people_fixture";
import { approveAfterWords, askForHelp, recoveryOf, signInAndRead, verifiedContacts } from "../recovery/contacts_fixture";
import { failure } from "../sync/fixture";
import { CONFIG, member as newMember, SPACE_PASSWORD, setUp, type Member } from "./sharing_fixture";
import type { PasswordsSpace } from "./space";
import { RESET_WORD } from "./space_migration";

// A removed member of a shared passwords vault against a service that lies about the removal: two admins'
// devices and the removed member's own, each a client of its own on the local service.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const member = () => newMember(service);
const control = (path: string, body: unknown) => service.control("POST", path, body);
const stored = (vaultId: string) => service.service.vaults.vaults.get(vaultId)!;
const NEW_PASSWORD = "otra contraseña maestra nueva";
const titles = (m: Member, vaultId: string) => m.space.listLogins({ vaultId }).map((l) => l.login.title).sort();

/** Ana's team with Bea (admin of the vault) and Mia (viewer), all with spaces, and Ana's shared vault with one login. */
async function sharedVault() {
  const [ana, bea, mia] = [await member(), await member(), await member()];
  const { orgId } = await team(ana, [{ p: bea }, { p: mia }]);
  for (const m of [ana, bea, mia]) await setUp(m);
  const vaultId = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
  await ana.space.createLogin(vaultId, { title: "Antes", username: "ana", password: "uno" });
  await ana.space.shareVault(vaultId, bea.id.userId, "admin");
  await ana.space.shareVault(vaultId, mia.id.userId, "viewer");
  for (const m of [bea, mia]) await m.space.syncAll();
  return { ana, bea, mia, orgId, vaultId };
}

/**
 * After the removal: a login written at the new epoch opens for the kept admin and not for the removed member,
 * whose space holds no key of that epoch.
 */
async function cutOff(writer: Member, kept: Member, removed: Member, vaultId: string, epoch: number) {
  const written = await writer.space.createLogin(vaultId, { title: "Después", username: "ana", password: "dos" });
  expect([stored(vaultId).keyEpoch, stored(vaultId).items.get(written.itemId)?.keyEpoch]).toEqual([epoch, epoch]);
  await kept.space.syncAll();
  expect(titles(kept, vaultId)).toEqual(["Antes", "Después"]);
  await removed.space.syncAll();
  expect(titles(removed, vaultId)).toEqual([]);
  expect(removed.space.vaultKey(vaultId, epoch)).toBeNull();
  expect(stored(vaultId).members.has(removed.id.userId)).toBe(false);
}

describe("a removed member of a passwords vault against a lying service", () => {
  it("the service takes the removal, fails the key change and lists them again: the admin's next automatic rotation gives them nothing", async () => {
    const { ana, bea, mia, orgId, vaultId } = await sharedVault();
    await control(`/__control/vaults/${vaultId}/keep-removed`, { on: true });
    await service.fail({ path: `/v1/vaults/${vaultId}/rotations`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    expect(await failure(ana.space.removeMember(vaultId, mia.id.userId))).toMatchObject({ status: 503 });
    expect(stored(vaultId).members.has(mia.id.userId)).toBe(true);

    expect(await ana.space.completePendingRotations({ orgId })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    await cutOff(ana, bea, mia, vaultId, 2);
    expect(ana.alerts).toContainEqual({ kind: "unsigned_member", detail: `${vaultId}/${mia.id.userId}` });
  });

  it("another admin resumes the half-done rotation the service expired and extended with them, from a membership older than the removal: the rotation's own manifest bounds it", async () => {
    const { ana, bea, mia, orgId, vaultId } = await sharedVault();
    const before = { manifest: stored(vaultId).manifest!, manifestSig: stored(vaultId).manifestSig! };
    await control(`/__control/vaults/${vaultId}/keep-removed`, { on: true });
    await service.fail({ path: `/v1/vaults/${vaultId}/rotations/*/commit`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    expect(await failure(ana.space.removeMember(vaultId, mia.id.userId))).toMatchObject({ status: 503 });

    // Bea's device is shown the membership from before the removal, and the rotation as expired, Mia among its members.
    await control(`/__control/vaults/${vaultId}/manifest`, before);
    await control(`/__control/vaults/${vaultId}/rotation`, { expire: true, inject: [mia.id.userId] });
    await bea.space.syncAll();
    expect(await bea.space.completePendingRotations({ orgId })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "resume" }], blocked: [] });
    // The records Ana sealed under the pending key before the interruption still open: the same key went on.
    await cutOff(bea, ana, mia, vaultId, 2);
    expect(bea.alerts).toContainEqual({ kind: "manifest_gap", detail: vaultId });
  });

  it("a service that answers the exclusion as done and keeps the old membership stops the removal before the member is deleted", async () => {
    const { ana, mia, vaultId } = await sharedVault();
    await control(`/__control/vaults/${vaultId}/drop-manifests`, { times: 1 });
    expect(await failure(ana.space.removeMember(vaultId, mia.id.userId))).toMatchObject({ code: "REMOVAL_IGNORED" });
    expect(await service.hits(`DELETE /v1/vaults/${vaultId}/members/${mia.id.userId}`)).toBe(0);
    expect(ana.alerts).toContainEqual({ kind: "removal_ignored", detail: `${vaultId}/${mia.id.userId}` });
    expect((await ana.space.removeMember(vaultId, mia.id.userId)).keyEpoch).toBe(2);
  });

  it("a rotation the service asks for after a revocation leaves out whom it names as revoked, though an older manifest and its list still name them", async () => {
    const { ana, bea, mia, orgId, vaultId } = await sharedVault();
    // Revoked by a client that did not sign the exclusion first; the service keeps listing Mia in the vault.
    await control(`/__control/vaults/${vaultId}/keep-removed`, { on: true });
    await ana.d.client.api.request("POST", `/v1/orgs/${orgId}/members/${mia.id.userId}/revoke`, { body: {} });
    await ana.space.syncAll();
    expect(await ana.space.completePendingRotations({ orgId })).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    await cutOff(ana, bea, mia, vaultId, 2);
    expect((await ana.space.exposedPasswords(vaultId)).map((r) => r.userId)).toEqual([mia.id.userId]);
  });
});

describe("a member of a passwords vault whose identity moved", () => {
  it("after a recovery with trusted contacts and a space made anew, giving the key again stops and asks to compare; once compared, they get the current key", async () => {
    const { ana, bea, mia, orgId, vaultId } = await sharedVault();
    const { ordered, contacts } = await verifiedContacts(service, { email: bea.acct.email, recovery: recoveryOf(bea.d) }, 2);
    await recoveryOf(bea.d).configureRecovery({ mode: "circle", k: 2, waitHours: 0, contacts: ordered });
    const { lost, pending, words } = await askForHelp(service, { acct: bea.acct, dev: bea.d });
    for (const c of contacts) await approveAfterWords(c, pending, [words]);
    await recoveryOf(lost).completeRecovery(pending, NEW_PASSWORD);
    // Back in, with her passwords lost too: she makes her space anew, under a new passwords identity, and the
    // vault no longer holds a key for her.
    const back = await signInAndRead(service, bea.acct.email, NEW_PASSWORD, undefined, { config: CONFIG });
    const backSpace = back.d.client.passwords as PasswordsSpace;
    await backSpace.resetSpace({ confirmation: RESET_WORD, codesPassword: NEW_PASSWORD });
    await backSpace.setupSeparated({ password: SPACE_PASSWORD, codesPassword: NEW_PASSWORD });
    expect((await ana.space.removeMember(vaultId, mia.id.userId)).keyEpoch).toBe(2);

    // Ana's device knew her old identities: nothing is boxed until she compares the new numbers, codes then passwords.
    expect(await failure(ana.space.shareVault(vaultId, bea.id.userId, "admin"))).toMatchObject({ code: "KEY_CHANGED" });
    expect(stored(vaultId).members.has(bea.id.userId)).toBe(false);
    expect(ana.alerts.map((a) => a.kind)).not.toContain("space_identity_substituted");
    await ana.d.client.trust.verify((await back.d.client.trust.self())!, { method: "numeric", context: "vault_member" });
    expect(await failure(ana.space.shareVault(vaultId, bea.id.userId, "admin"))).toMatchObject({ code: "KEY_CHANGED" });
    const seen = await ana.space.memberSpaceIdentity(orgId, bea.id.userId);
    expect(seen.state).toBe("changed");
    await ana.space.verifyMemberSpace(orgId, bea.id.userId, { pkX25519: seen.identity!.pkX25519, pkEd25519: seen.identity!.pkEd25519 });
    await ana.space.shareVault(vaultId, bea.id.userId, "admin");
    await ana.space.createLogin(vaultId, { title: "Después", username: "ana", password: "dos" });
    await backSpace.syncAll();
    expect(backSpace.listLogins({ vaultId }).map((l) => l.login.title).sort()).toEqual(["Antes", "Después"]);
  });
});
