// Accounts on the local service, each with an unlocked device, for the sharing and organisation tests.
import type { TestService } from "../../../fake-service/testing";
import type { MemberIdentity } from "../codes/vault_context";
import { base64urlEncode, type PublicIdentity } from "../crypto";
import { device, registerAccount, type Device, type DeviceOptions, type TestAccount } from "../sync/fixture";
import { pinIdentity } from "../trust/pins";
import { safetyNumber } from "../trust/safety_number";

export interface Person {
  acct: TestAccount;
  d: Device;
  /** The identity as a grant names it. */
  id: MemberIdentity;
  pub: PublicIdentity;
}

export async function person(service: TestService, options: DeviceOptions = {}, email?: string): Promise<Person> {
  const acct = await registerAccount(service, email);
  return personOf(acct, await device(service, acct, options));
}

/** The account as a person, on a device of its own that is already running. */
export function personOf(acct: TestAccount, d: Pick<Device, "client"> & Partial<Device>): Person {
  const pub = { userId: acct.userId, identityVersion: 1, x25519PublicKey: acct.self.identity.x25519PublicKey, ed25519PublicKey: acct.self.identity.ed25519PublicKey };
  const id = { userId: acct.userId, identityVersion: 1, pkX25519: base64urlEncode(pub.x25519PublicKey), pkEd25519: base64urlEncode(pub.ed25519PublicKey) };
  return { acct, d: d as Device, id, pub };
}

/** The 60 digits a person's screen shows for the other, from the keys that person's client was given. */
export function numberSeenBy(viewer: Person, other: Partial<MemberIdentity> & { userId: string }): string {
  const pub = pinIdentity({ identityVersion: 1, pkX25519: "", pkEd25519: "", ...other });
  if (!pub) throw new Error("no keys to compare");
  return safetyNumber(viewer.pub, pub);
}

/** The viewer compared the numbers and they matched: the other's keys are verified on the viewer's account. */
export function confirmMatch(viewer: Person, other: Partial<MemberIdentity> & { userId: string }) {
  const pub = pinIdentity({ identityVersion: 1, pkX25519: "", pkEd25519: "", ...other })!;
  return viewer.d.client.trust.verify(pub, { method: "numeric", context: "vault_member" });
}

export const asMember = (m: Partial<MemberIdentity> & { userId: string }): MemberIdentity => ({
  userId: m.userId,
  identityVersion: m.identityVersion ?? 1,
  pkX25519: m.pkX25519 ?? "",
  pkEd25519: m.pkEd25519 ?? "",
});

/** The admin invites the person to the team; each compares the other's number before accepting and confirming. */
export async function join(admin: Person, p: Person, orgId: string, options: { orgRole?: "admin" | "member"; vaultGrants?: { vaultId: string; role: string }[] } = {}) {
  await admin.d.client.teams.invite(orgId, { email: p.acct.email, orgRole: options.orgRole ?? "member", vaultGrants: options.vaultGrants ?? [] });
  const inv = (await p.d.client.teams.invitations()).find((i) => i.orgId === orgId)!;
  await confirmMatch(p, inv.inviter);
  await p.d.client.teams.acceptInvitation(inv.inviteId, asMember(inv.inviter));
  await confirmMatch(admin, p.id);
  await admin.d.client.teams.confirmMember(orgId, p.id);
}

/**
 * A team of the owner's with a first codes vault; each other person is invited, accepts after
 * comparing numbers, is confirmed by the owner and gets the vault at the given role.
 */
export async function team(owner: Person, others: readonly { p: Person; orgRole?: "admin" | "member"; vaultRole?: "admin" | "manager" | "viewer" }[] = []) {
  const org = await owner.d.client.teams.create("Equipo");
  const vaultId = await owner.d.client.teams.createVault(org.orgId, "Clientes");
  for (const { p, orgRole, vaultRole } of others) {
    await join(owner, p, org.orgId, { orgRole, vaultGrants: [{ vaultId, role: vaultRole ?? "manager" }] });
    await owner.d.client.teams.grantVault(vaultId, p.id, vaultRole ?? "manager");
  }
  for (const { p } of others) await p.d.sync.syncNow();
  return { orgId: org.orgId, vaultId };
}
