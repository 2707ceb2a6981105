import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { confirmMatch, join, person, team } from "./people_fixture";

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
const DAY_MS = 24 * 3600 * 1000;

describe("a team's upkeep", () => {
  it("makes the team's owners admins of its vaults, rotates after a removal and when a vault is due, and waits for a number never compared", async () => {
    const [ana, bea, cruz, dani] = [await person(service), await person(service), await person(service), await person(service)];
    const { orgId, vaultId } = await team(ana, [{ p: bea, vaultRole: "manager" }]);
    await join(ana, cruz, orgId);
    // Dani joins through Cruz once Cruz is an admin: Ana never compared numbers with Dani.
    await ana.d.client.teams.setOrgRole(orgId, cruz.id.userId, "admin");
    await join(cruz, dani, orgId);
    for (const p of [cruz, dani]) await ana.d.client.teams.setOrgRole(orgId, p.id.userId, "owner");
    await ana.d.client.vaults.createItem(vaultId, { issuer: "Banco", secret: SECRET });
    await ana.d.sync.flush({ force: true });

    const first = await ana.d.client.teams.runVaultMaintenance(orgId);
    expect(first.ownerAccess).toEqual({
      granted: [{ vaultId, userId: cruz.id.userId }],
      pending: [],
      needsVerification: [{ vaultId, userId: dani.id.userId, code: "MEMBER_NOT_VERIFIED" }],
      failed: [],
    });
    expect(first).toMatchObject({ due: [], rotations: { rotated: [], blocked: [] }, twoFactorRequired: false });
    expect(await ana.d.client.vaults.manifestMembers(vaultId)).toContainEqual({ userId: cruz.id.userId, role: "admin", identityVersion: 1 });

    // Bea leaves the vault: the next upkeep moves its key to a new epoch without her.
    await ana.d.client.teams.removeFromVault(vaultId, bea.id.userId);
    await confirmMatch(ana, dani.id);
    const second = await ana.d.client.teams.runVaultMaintenance(orgId);
    expect(second.rotations).toEqual({ rotated: [{ vaultId, keyEpoch: 2, reason: "removal" }], blocked: [] });
    expect(second.ownerAccess.granted).toEqual([{ vaultId, userId: dani.id.userId }]);
    expect((await ana.d.client.vaults.manifestMembers(vaultId)).map((m) => m.userId).sort()).toEqual([ana, cruz, dani].map((p) => p.id.userId).sort());

    // 180 days after its last rotation the vault is due; with the period at 0 nothing is.
    const later = Date.now() + 181 * DAY_MS;
    const third = await ana.d.client.teams.runVaultMaintenance(orgId, { now: later });
    expect(third).toMatchObject({ due: [vaultId], rotations: { rotated: [{ vaultId, keyEpoch: 3, reason: "periodic" }], blocked: [] } });
    await ana.d.client.teams.setRotationPolicy(orgId, 0);
    expect((await ana.d.client.teams.runVaultMaintenance(orgId, { now: later + 400 * DAY_MS })).due).toEqual([]);
    await cruz.d.sync.syncNow();
    expect((await cruz.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Banco"]);
  });
});

describe("team members", () => {
  it("a member is confirmed only after the admin compared their number, and a vault is granted only once synced", async () => {
    const [ana, bea] = [await person(service), await person(service)];
    const { orgId, vaultId } = await team(ana);
    await ana.d.client.teams.invite(orgId, { email: bea.acct.email, orgRole: "member", vaultGrants: [{ vaultId, role: "viewer" }] });
    const inv = (await bea.d.client.teams.invitations()).find((i) => i.orgId === orgId)!;
    await confirmMatch(bea, inv.inviter);
    await bea.d.client.teams.acceptInvitation(inv.inviteId, { userId: inv.inviter.userId, identityVersion: 1, pkX25519: inv.inviter.pkX25519!, pkEd25519: inv.inviter.pkEd25519! });
    const confirms = `POST /v1/orgs/${orgId}/members/${bea.id.userId}/confirm`;
    await expect(ana.d.client.teams.confirmMember(orgId, bea.id)).rejects.toMatchObject({ code: "IDENTITY_NOT_VERIFIED" });
    expect(await service.hits(confirms)).toBe(0);
    await confirmMatch(ana, bea.id);
    await ana.d.client.teams.confirmMember(orgId, bea.id);
    expect((await ana.d.client.teams.get(orgId)).members.find((m) => m.userId === bea.id.userId)).toMatchObject({ status: "active", orgRole: "member", pendingGrants: [{ vaultId, role: "viewer" }] });
    await expect(ana.d.client.teams.grantVault("not-synced", bea.id, "viewer")).rejects.toMatchObject({ code: "VAULT_NOT_FOUND", message: "Vault not synced" });
    await ana.d.client.teams.grantVault(vaultId, bea.id, "viewer");
    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ role: "viewer", name: "Clientes" });
  });
});
