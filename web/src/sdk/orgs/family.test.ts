import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { startTestService, type TestService } from "../../../fake-service/testing";
import { base64urlEncode, newIdentity } from "../crypto";
import { asMember, confirmMatch, numberSeenBy, person, type Person } from "./people_fixture";
import type { OrgView } from "./invitation_service";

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

/** Ana's family with one code in its vault, and Bea's pending invitation to it. */
async function family(): Promise<{ ana: Person; bea: Person; org: OrgView; vaultId: string; inviteId: string }> {
  const [ana, bea] = [await person(service), await person(service)];
  const org = await ana.d.client.family.create("Familia", { displayName: "  Los García " });
  const vaultId = org.vaults[0]!.vaultId;
  await ana.d.client.vaults.createItem(vaultId, { issuer: "Netflix", account: "casa", secret: SECRET });
  await ana.d.sync.flush({ force: true });
  await ana.d.client.family.invite(org.orgId, bea.acct.email);
  const [inv] = await bea.d.client.family.invitations();
  return { ana, bea, org, vaultId, inviteId: inv!.inviteId };
}

describe("a family", () => {
  it("invite, accept after comparing numbers, the organiser confirms, and the member reads the family's codes", async () => {
    const { ana, bea, org, vaultId, inviteId } = await family();
    expect(org).toMatchObject({ kind: "family", name: "Los García" });
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ type: "family", role: "owner", name: "Familia", orgId: org.orgId });

    const [inv] = await bea.d.client.family.invitations();
    expect(inv).toMatchObject({ orgId: org.orgId, kind: "family", inviter: { userId: ana.id.userId } });
    await expect(bea.d.client.family.acceptInvitation(inviteId, asMember(inv!.inviter))).rejects.toMatchObject({ code: "IDENTITY_NOT_VERIFIED" });
    expect(numberSeenBy(bea, inv!.inviter)).toBe(numberSeenBy(ana, bea.id));
    await confirmMatch(bea, inv!.inviter);
    expect(await bea.d.client.family.acceptInvitation(inviteId, asMember(inv!.inviter))).toEqual({ orgId: org.orgId, status: "pending_confirmation" });

    const pending = (await ana.d.client.family.get(org.orgId)).members.find((m) => m.userId === bea.id.userId)!;
    expect(pending).toMatchObject({ status: "pending_confirmation", pkEd25519: bea.id.pkEd25519 });
    // Before the organiser compared numbers the family vault's key goes nowhere.
    await expect(ana.d.client.family.confirmMember(org.orgId, vaultId, asMember(pending))).rejects.toMatchObject({ code: "MEMBER_NOT_VERIFIED" });
    expect(await service.hits(`POST /v1/orgs/${org.orgId}/members/${bea.id.userId}/confirm`)).toBe(0);
    expect(numberSeenBy(ana, pending)).toBe(numberSeenBy(bea, inv!.inviter));
    await confirmMatch(ana, pending);
    await ana.d.client.family.confirmMember(org.orgId, vaultId, asMember(pending));

    await bea.d.sync.syncNow();
    expect((await bea.d.client.vaults.listItems(vaultId)).map((c) => c.item.issuer)).toEqual(["Netflix"]);
    expect((await bea.d.client.family.get(org.orgId)).members.find((m) => m.userId === bea.id.userId)).toMatchObject({ status: "active" });
    expect(await ana.d.client.vaults.manifestMembers(vaultId)).toContainEqual({ userId: bea.id.userId, role: "manager", identityVersion: 1 });
  });

  it("when the service shows other keys for the organiser, the numbers differ and nothing is accepted", async () => {
    const { ana, bea, inviteId } = await family();
    const mallory = newIdentity(1);
    await service.control("POST", `/__control/invitations/${inviteId}/inviter`, { pkX25519: base64urlEncode(mallory.x25519PublicKey), pkEd25519: base64urlEncode(mallory.ed25519PublicKey) });
    const [inv] = await bea.d.client.family.invitations();
    expect(numberSeenBy(bea, inv!.inviter)).not.toBe(numberSeenBy(ana, bea.id));
    await expect(bea.d.client.family.acceptInvitation(inviteId, asMember(inv!.inviter))).rejects.toMatchObject({ code: "IDENTITY_NOT_VERIFIED" });
    expect(await service.hits(`POST /v1/invitations/${inviteId}/accept`)).toBe(0);
    // Bea's real organiser is still unverified, and a mistaken check of the forged keys is refused by the service.
    await confirmMatch(bea, inv!.inviter);
    await expect(bea.d.client.family.acceptInvitation(inviteId, asMember(inv!.inviter))).rejects.toMatchObject({ code: "FINGERPRINT_MISMATCH" });
  });

  it("the organiser role passes to a member of the family vault who accepts; a stale request does not", async () => {
    const { ana, bea, org, vaultId, inviteId } = await family();
    const [inv] = await bea.d.client.family.invitations();
    await confirmMatch(bea, inv!.inviter);
    await bea.d.client.family.acceptInvitation(inviteId, asMember(inv!.inviter));
    await expect(ana.d.client.family.transferOrganizer(org.orgId, vaultId, bea.id.userId)).rejects.toMatchObject({ code: "VAULT_NOT_FOUND", message: "New organizer is not in the family vault" });
    expect(await service.hits(`POST /v1/orgs/${org.orgId}/transfer`)).toBe(0);
    await confirmMatch(ana, bea.id);
    await ana.d.client.family.confirmMember(org.orgId, vaultId, bea.id);

    await ana.d.client.family.transferOrganizer(org.orgId, vaultId, bea.id.userId);
    await ana.d.client.vaults.setVaultPolicy(vaultId, { requireVerifiedMembers: false });
    await expect(bea.d.client.family.acceptTransfer(org.orgId)).rejects.toMatchObject({ code: "TRANSFER_STALE" });

    await ana.d.client.family.transferOrganizer(org.orgId, vaultId, bea.id.userId);
    await bea.d.client.family.acceptTransfer(org.orgId);
    expect((await bea.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ role: "owner", blocked: false });
    await ana.d.sync.syncNow();
    expect((await ana.d.client.vaults.list()).find((v) => v.vaultId === vaultId)).toMatchObject({ role: "manager", blocked: false });
    expect((await bea.d.client.family.get(org.orgId)).members.map((m) => [m.userId, m.orgRole]).sort()).toEqual([[ana.id.userId, "member"], [bea.id.userId, "owner"]].sort());

    await ana.d.client.family.leave(org.orgId);
    expect((await ana.d.client.vaults.list()).some((v) => v.vaultId === vaultId)).toBe(false);
  });
});
