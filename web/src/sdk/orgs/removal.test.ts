import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { member as newMember, setUp, type Member } from "../passwords/sharing_fixture";
import { failure } from "../sync/fixture";
import { asMember, confirmMatch, team } from "./people_fixture";

// A member taken out of a whole organisation: every vault of it, codes and passwords, moves to a key the member
// never gets, even where the service keeps listing them.
vi.setConfig({ testTimeout: 180_000, hookTimeout: 60_000 });

let service: TestService;
beforeAll(async () => {
  service = await startTestService();
});
afterAll(async () => {
  await service?.close();
});

const SECRET = new TextEncoder().encode("12345678901234567890");
const member = () => newMember(service);
const stored = (vaultId: string) => service.service.vaults.vaults.get(vaultId)!;
/** Who the vault's current signed manifest names. */
const signedIds = (vaultId: string) => (JSON.parse(Buffer.from(stored(vaultId).manifest!, "base64url").toString("utf8")) as { members: { userId: string }[] }).members.map((m) => m.userId);

/** After the removal a record sealed under the old key is refused, and the member is in none of the vaults. */
async function oldKeyRefused(writer: Member, vaultId: string) {
  const write = { baseVersion: 0, version: 1, keyEpoch: 1, deleted: false, blob: "AAAA" };
  const path = `/v1/vaults/${vaultId}/items/${"x".repeat(22)}`;
  const sent = stored(vaultId).vaultKind === "passwords" ? writer.space.gated("PUT", path, write) : writer.d.client.api.request("PUT", path, { body: write });
  expect(await failure(sent)).toMatchObject({ code: "KEY_EPOCH_STALE" });
}

describe("a member removed from the organisation", () => {
  it("a team revocation leaves every vault of the team, codes and passwords, at the next epoch, without them, though the service keeps listing them in one", async () => {
    const [ana, bea, mia] = [await member(), await member(), await member()];
    const { orgId, vaultId: codes } = await team(ana, [{ p: bea, orgRole: "admin", vaultRole: "admin" }, { p: mia }]);
    for (const m of [ana, bea, mia]) await setUp(m);
    const passwords = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
    await ana.space.createLogin(passwords, { title: "Antes", username: "ana", password: "uno" });
    for (const [m, role] of [[bea, "admin"], [mia, "viewer"]] as const) await ana.space.shareVault(passwords, m.id.userId, role);
    await ana.d.client.vaults.createItem(codes, { issuer: "Antes", secret: SECRET });
    await ana.d.sync.flush({ force: true });
    await control(`/__control/vaults/${passwords}/keep-removed`, { on: true });

    await ana.d.client.teams.revokeMember(orgId, mia.id.userId);
    expect(stored(passwords).members.has(mia.id.userId)).toBe(true);
    // The console's upkeep on opening: both vaults get their new key, the passwords one through the space.
    await ana.space.syncAll();
    await ana.d.sync.syncNow();
    const upkeep = await ana.d.client.teams.runVaultMaintenance(orgId);
    expect(upkeep.rotations.rotated.map((r) => [r.vaultId, r.keyEpoch, r.reason]).sort()).toEqual(
      [[codes, 2, "removal"], [passwords, 2, "removal"]].sort(),
    );
    for (const vaultId of [codes, passwords]) {
      expect([stored(vaultId).keyEpoch, stored(vaultId).members.has(mia.id.userId)]).toEqual([2, false]);
      await oldKeyRefused(ana, vaultId);
    }
    await ana.space.createLogin(passwords, { title: "Después", username: "ana", password: "dos" });
    for (const m of [bea, mia]) await m.space.syncAll();
    expect(bea.space.listLogins({ vaultId: passwords }).map((l) => l.login.title).sort()).toEqual(["Antes", "Después"]);
    expect([mia.space.listLogins({ vaultId: passwords }), mia.space.vaultKey(passwords, 2)]).toEqual([[], null]);
    expect((await ana.space.exposedPasswords(passwords)).map((r) => r.userId)).toEqual([mia.id.userId]);
  });

  it("plain removals, from a vault and from the organisation, raise no alert of a lying service on either admin's device", async () => {
    const [ana, bea, mia, noa] = [await member(), await member(), await member(), await member()];
    const { orgId, vaultId: codes } = await team(ana, [{ p: bea, orgRole: "admin", vaultRole: "admin" }, { p: mia }, { p: noa }]);
    for (const m of [ana, bea, mia, noa]) await setUp(m);
    const passwords = await ana.space.createSharedVault({ type: "team", orgId, nameBlobItem: "Claves" });
    for (const [m, role] of [[bea, "admin"], [mia, "viewer"], [noa, "viewer"]] as const) await ana.space.shareVault(passwords, m.id.userId, role);
    // Bea's device, reading only after each removal, sees the membership skip the exclusion's step: that one says so.
    const quiet = async () => {
      for (const m of [ana, bea]) {
        await m.space.syncAll();
        await m.d.sync.syncNow();
        const kinds = [...m.alerts.map((a) => a.kind), ...(await m.d.client.alerts()).map((a) => a.kind)];
        expect(kinds.filter((k) => m !== bea || k !== "manifest_gap")).toEqual([]);
      }
    };
    await quiet();
    await ana.space.removeMember(passwords, noa.id.userId);
    await ana.d.client.vaults.removeAndRotate(codes, noa.id.userId);
    await quiet();
    await ana.d.client.teams.revokeMember(orgId, mia.id.userId);
    await quiet();
    await ana.d.client.teams.runVaultMaintenance(orgId);
    await quiet();
    expect([stored(codes).keyEpoch, stored(passwords).keyEpoch]).toEqual([3, 3]);
  });

  it("a revocation the service refuses puts the memberships it took out back", async () => {
    const [ana, mia] = [await member(), await member()];
    const { orgId, vaultId } = await team(ana, [{ p: mia }]);
    const before = await ana.d.client.vaults.manifestMembers(vaultId);
    await service.fail({ path: `/v1/orgs/${orgId}/members/${mia.id.userId}/revoke`, method: "POST", status: 409, code: "LAST_VAULT_ADMIN", times: 1 });
    expect(await failure(ana.d.client.teams.revokeMember(orgId, mia.id.userId))).toMatchObject({ code: "LAST_VAULT_ADMIN" });
    expect((await ana.d.client.vaults.manifestMembers(vaultId)).sort((a, b) => a.userId.localeCompare(b.userId))).toEqual(before.sort((a, b) => a.userId.localeCompare(b.userId)));
    // A lost answer may hide a revocation that happened: the exclusion stays.
    await service.fail({ path: `/v1/orgs/${orgId}/members/${mia.id.userId}/revoke`, method: "POST", status: 503, code: "UNAVAILABLE", times: 1 });
    expect(await failure(ana.d.client.teams.revokeMember(orgId, mia.id.userId))).toMatchObject({ status: 503 });
    expect((await ana.d.client.vaults.manifestMembers(vaultId)).map((m) => m.userId)).toEqual([ana.id.userId]);
  });

  it("a family removal takes them out of the family vault and the family's passwords vaults before the service does", async () => {
    const [ana, mia] = [await member(), await member()];
    const org = await ana.d.client.family.create("Familia", { displayName: "Casa" });
    const familyVault = org.vaults[0]!.vaultId;
    await ana.d.client.family.invite(org.orgId, mia.acct.email);
    const inv = (await mia.d.client.family.invitations()).find((i) => i.orgId === org.orgId)!;
    await confirmMatch(mia, inv.inviter);
    await mia.d.client.family.acceptInvitation(inv.inviteId, asMember(inv.inviter));
    await confirmMatch(ana, mia.id);
    await ana.d.client.family.confirmMember(org.orgId, familyVault, mia.id);
    for (const m of [ana, mia]) await setUp(m);
    const passwords = await ana.space.createSharedVault({ type: "family", orgId: org.orgId, nameBlobItem: "Casa" });
    await ana.space.shareVault(passwords, mia.id.userId, "viewer");

    await ana.d.client.family.removeMember(org.orgId, mia.id.userId);
    for (const vaultId of [familyVault, passwords]) expect(signedIds(vaultId)).toEqual([ana.id.userId]);
    await ana.space.syncAll();
    expect(await ana.space.completePendingRotations({ orgId: org.orgId })).toEqual({ rotated: [{ vaultId: passwords, keyEpoch: 2, reason: "removal" }], blocked: [] });
    expect(await ana.d.client.vaults.rotateKey(familyVault, { removeUserIds: [mia.id.userId] })).toEqual({ keyEpoch: 2 });
    for (const vaultId of [familyVault, passwords]) await oldKeyRefused(ana, vaultId);
  });
});

const control = (path: string, body: unknown) => service.control("POST", path, body);
