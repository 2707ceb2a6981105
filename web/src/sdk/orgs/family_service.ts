import { SdkError } from "../api/errors";
import { manifestFields, memberPublic, requireShareableMembers, type MemberIdentity } from "../codes/vault_context";
import { InvitationService, fingerprintText, orgPath, type OrgView } from "./invitation_service";

const err = (code: string, message: string) => new SdkError(code, message);

/** A family: one shared vault, an organiser who confirms members by their safety number. */
export class FamilyService extends InvitationService {
  async create(name = "Familia", options: { displayName?: string } = {}): Promise<OrgView> {
    const prepared = await this.options.vaults.prepareSharedVault(name);
    let org: OrgView | undefined;
    try {
      const body: Record<string, unknown> = { kind: "family", familyVault: prepared.body };
      const display = options.displayName?.trim();
      if (display) body.name = display;
      org = await this.api.request<OrgView>("POST", "/v1/orgs", { body });
    } catch (e) {
      prepared.discard();
      throw e;
    }
    await prepared.install();
    return org!;
  }

  async invite(orgId: string, email: string): Promise<unknown> {
    return this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/invitations`, { body: { email } });
  }

  /** Boxes the family vault key to a member who accepted, after the organiser compared numbers. */
  async confirmMember(orgId: string, vaultId: string, member: MemberIdentity): Promise<unknown> {
    const dir = this.options.directory;
    const vault = await this.options.store.getVault(vaultId);
    const manifest = vault && !vault.blocked ? await dir.verifyManifest(vaultId) : null;
    if (!vault || !manifest) throw err("VAULT_NOT_FOUND", "Family vault not synced");
    const pub = memberPublic(member);
    await requireShareableMembers(this.options.trust(), dir, vaultId, [pub], manifest.policy);
    const members = [...manifest.members.filter((m) => m.userId !== member.userId), { userId: member.userId, role: "manager", identityVersion: member.identityVersion }];
    const signed = await dir.signNextManifest(vaultId, { keyEpoch: vault.keyEpoch, members, policy: manifest.policy });
    const answer = await this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(member.userId)}/confirm`, {
      body: { vaultId, wrappedVaultKey: dir.wrapKeyForMember(vaultId, vault.keyEpoch, pub), wrappedBy: dir.self(), ...manifestFields(signed), verifiedFingerprint: fingerprintText(pub) },
    });
    await dir.refresh();
    return answer;
  }

  async removeMember(orgId: string, userId: string): Promise<void> {
    await this.removeFromOrg(orgId, userId, () => this.api.request("DELETE", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(userId)}`));
  }

  /** Signs the family vault over to a member, who becomes its owner once they accept. */
  async transferOrganizer(orgId: string, vaultId: string, newOwnerUserId: string): Promise<unknown> {
    const dir = this.options.directory;
    const vault = await this.options.store.getVault(vaultId);
    const manifest = vault ? await dir.verifyManifest(vaultId) : null;
    if (!vault || !manifest || !manifest.members.some((m) => m.userId === newOwnerUserId)) throw err("VAULT_NOT_FOUND", "New organizer is not in the family vault");
    const members = manifest.members.map((m) => ({ ...m, role: m.userId === newOwnerUserId ? "owner" : m.role === "owner" ? "manager" : m.role }));
    const signed = await dir.signNextManifest(vaultId, { keyEpoch: vault.keyEpoch, members, policy: manifest.policy });
    return this.transfer(orgId, { newOwnerUserId, ...manifestFields(signed) });
  }

  async transfer(orgId: string, body: { newOwnerUserId: string; manifest: string; manifestSig: string }): Promise<unknown> {
    return this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/transfer`, { body });
  }

  async acceptTransfer(orgId: string): Promise<unknown> {
    // The transfer's manifest demotes its signer: it verifies only as the direct successor of the
    // manifest it was signed over, so that one is taken in first.
    await this.options.directory.refresh();
    const answer = await this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/transfer/accept`);
    await this.options.directory.refresh();
    return answer;
  }
}
