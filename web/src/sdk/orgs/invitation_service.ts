import type { ApiClient } from "../api/api_client";
import { ApiError, SdkError } from "../api/errors";
import type { CodesVaultService } from "../codes/vault_service";
import { manifestFields, memberPublic, type MemberIdentity } from "../codes/vault_context";
import { base64urlEncode, type ManifestMember, type PublicIdentity } from "../crypto";
import type { LocalStore } from "../store/local_store";
import type { VaultDirectory } from "../store/vault_directory";
import { identityFingerprint } from "../trust/safety_number";
import type { TrustService } from "../trust/trust_service";

export interface OrgMemberView extends Partial<MemberIdentity> {
  userId: string;
  email: string | null;
  orgRole: string;
  status: string;
  identityChangedAt?: string | null;
  pendingGrants?: { vaultId: string; role: string }[];
}

export interface OrgView {
  orgId: string;
  kind: "family" | "team";
  name: string;
  status: string;
  members: OrgMemberView[];
  vaults: { vaultId: string; vaultKind?: string; lastRotatedAt: string | null; createdAt: string }[];
  settings: { rotationIntervalDays?: number; auditRetentionDays?: number; [k: string]: unknown };
  [k: string]: unknown;
}

export interface InvitationView {
  inviteId: string;
  orgId: string;
  orgName: string | null;
  kind: "family" | "team" | null;
  inviter: Partial<MemberIdentity> & { userId: string; email: string | null };
  [k: string]: unknown;
}

/** What the passwords space lends the organisation services, when it exists. */
export interface OrgPasswordsSpace {
  isUnlocked(): boolean;
  listVaults(): { vaultId: string; type: string; role: string; orgId: string | null; blocked: boolean }[];
  excludeMember(vaultId: string, userId: string): Promise<ManifestMember | null>;
  restoreMember(vaultId: string, entry: ManifestMember): Promise<void>;
  settleExclusion(vaultId: string, userId: string): void;
}

export interface OrgServiceOptions {
  api: ApiClient;
  store: LocalStore;
  directory: VaultDirectory;
  vaults: CodesVaultService;
  trust: () => TrustService | null;
  passwords?: () => OrgPasswordsSpace | null;
  now?: () => number;
}

/** A vault membership an exclusion took out, to put back when the removal it prepared was refused. */
interface Excluded {
  space: "codes" | "passwords";
  vaultId: string;
  entry: ManifestMember;
}

const isAdminRole = (role: string) => role === "owner" || role === "admin";
/** Refusals that leave this vault to its own admins: this device cannot sign for it. */
const NOT_OURS = ["ROLE", "VAULT_BLOCKED", "MANIFEST_UNVERIFIED", "UNSIGNED_MEMBERS", "VAULT_NOT_FOUND"];
const notOurs = (e: unknown): null => {
  if (NOT_OURS.includes((e as { code?: string } | null)?.code ?? "")) return null;
  throw e;
};

const err = (code: string, message: string) => new SdkError(code, message);

export const orgPath = (orgId: string) => encodeURIComponent(orgId);

/** The fingerprint a confirmation sends, so the service records which keys the client checked. */
export const fingerprintText = (id: PublicIdentity) => base64urlEncode(identityFingerprint(id));

/** What families and teams share: listing, invitations, leaving, renaming and re-boxing a changed member. */
export class InvitationService {
  constructor(protected readonly options: OrgServiceOptions) {}

  protected get api() {
    return this.options.api;
  }

  /** The identity must be the one whose safety number the user compared and confirmed. */
  protected async requireVerifiedIdentity(identity: PublicIdentity): Promise<void> {
    const trust = this.options.trust();
    const state = trust ? await trust.state(identity) : (await this.options.directory.isVerified(identity.userId)) ? "verified" : "unverified";
    if (state === "changed") throw err("KEY_CHANGED", "The key presented for this user differs from the pinned one; verify it again");
    if (state !== "verified") throw err("IDENTITY_NOT_VERIFIED", "Compare the safety number with this person first");
  }

  /**
   * Before the service takes a member out of the organisation, every vault of it that this device administers
   * stops naming them in its signed membership, so that no later rotation, here or on another device, gives them
   * the new key whatever the service lists. A vault this device cannot sign for is left to its admins' rotation.
   * Then `remove` runs; when the service refuses it, the memberships are put back.
   */
  protected async removeFromOrg<T>(orgId: string, userId: string, remove: () => Promise<T>): Promise<T> {
    const excluded: Excluded[] = [];
    try {
      for (const v of await this.options.store.listVaults()) {
        if (v.orgId !== orgId || v.blocked || !isAdminRole(v.role)) continue;
        const named = (await this.options.directory.verifyManifest(v.vaultId))?.members.find((m) => m.userId === userId);
        if (!named || named.role === "owner") continue;
        const entry = await this.options.vaults.excludeMember(v.vaultId, userId).catch(notOurs);
        if (entry) excluded.push({ space: "codes", vaultId: v.vaultId, entry });
      }
      const space = this.options.passwords?.() ?? null;
      if (space?.isUnlocked()) {
        for (const v of space.listVaults()) {
          if (v.orgId !== orgId || v.blocked || v.type === "personal" || !isAdminRole(v.role)) continue;
          const entry = await space.excludeMember(v.vaultId, userId).catch(notOurs);
          if (entry) excluded.push({ space: "passwords", vaultId: v.vaultId, entry });
        }
      }
      return await remove();
    } catch (e) {
      // Only a plain refusal puts them back: an answer lost on the way may hide a removal that happened.
      if (e instanceof ApiError && e.status >= 400 && e.status < 500) await this.restoreExcluded(excluded);
      throw e;
    } finally {
      const space = this.options.passwords?.() ?? null;
      for (const x of excluded) (x.space === "codes" ? this.options.vaults : space)?.settleExclusion(x.vaultId, userId);
    }
  }

  private async restoreExcluded(excluded: readonly Excluded[]): Promise<void> {
    const space = this.options.passwords?.() ?? null;
    for (const x of excluded) {
      try {
        if (x.space === "codes") await this.options.vaults.restoreMember(x.vaultId, x.entry);
        else await space?.restoreMember(x.vaultId, x.entry);
      } catch {
        /* the member stays out of that vault's list; its admins see them as unsigned */
      }
    }
  }

  async list(): Promise<unknown[]> {
    return (await this.api.request<{ orgs?: unknown[] }>("GET", "/v1/orgs"))?.orgs ?? [];
  }

  async invitations(): Promise<InvitationView[]> {
    return (await this.api.request<{ invitations?: InvitationView[] }>("GET", "/v1/invitations"))?.invitations ?? [];
  }

  /** Accepts only after the user compared the inviter's safety number and confirmed it. */
  async acceptInvitation(inviteId: string, inviter: MemberIdentity): Promise<unknown> {
    const pub = memberPublic(inviter);
    await this.requireVerifiedIdentity(pub);
    return this.api.request("POST", `/v1/invitations/${encodeURIComponent(inviteId)}/accept`, { body: { verifiedInviterFingerprint: fingerprintText(pub) } });
  }

  async declineInvitation(inviteId: string): Promise<void> {
    await this.api.request("POST", `/v1/invitations/${encodeURIComponent(inviteId)}/decline`);
  }

  async cancelInvitation(orgId: string, inviteId: string): Promise<void> {
    await this.api.request("DELETE", `/v1/orgs/${orgPath(orgId)}/invitations/${encodeURIComponent(inviteId)}`);
  }

  async leave(orgId: string): Promise<void> {
    await this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/leave`);
    await this.options.directory.refresh();
  }

  async rename(orgId: string, name: string): Promise<unknown> {
    return this.api.request("PATCH", `/v1/orgs/${orgPath(orgId)}`, { body: { name } });
  }

  async deleteOrg(orgId: string): Promise<void> {
    await this.api.request("DELETE", `/v1/orgs/${orgPath(orgId)}`);
    await this.options.directory.refresh();
  }

  async pendingRotations(orgId: string): Promise<unknown[]> {
    return (await this.api.request<{ rotations?: unknown[] }>("GET", `/v1/orgs/${orgPath(orgId)}/rotations/pending`))?.rotations ?? [];
  }

  async get(orgId: string): Promise<OrgView> {
    const org = await this.api.request<OrgView>("GET", `/v1/orgs/${orgPath(orgId)}`);
    if (!org) throw err("NETWORK", "The organization answer is empty");
    return org;
  }

  /** After a member's keys changed (a recovery): verify the new keys and box the vault key to them. */
  async rewrapMember(vaultId: string, member: MemberIdentity): Promise<void> {
    const dir = this.options.directory;
    const vault = await this.options.store.getVault(vaultId);
    const manifest = vault ? await dir.verifyManifest(vaultId) : null;
    const listed = manifest?.members.find((m) => m.userId === member.userId);
    if (!vault || !manifest || !listed) throw err("VAULT_NOT_FOUND", "Member not in this vault");
    if (member.identityVersion < listed.identityVersion) throw err("INVALID_INPUT", "Identity version regression");
    const pub = memberPublic(member);
    const trust = this.options.trust();
    if (trust) await trust.verify(pub, { method: "numeric", context: "vault_member" });
    else await dir.markIdentityVerified(member.userId);
    const members = manifest.members.map((m) => (m.userId === member.userId ? { ...m, identityVersion: member.identityVersion } : m));
    const signed = await dir.signNextManifest(vaultId, { keyEpoch: vault.keyEpoch, members, policy: manifest.policy });
    const self = dir.self()!;
    await this.api.request("PUT", `/v1/vaults/${encodeURIComponent(vaultId)}/members/${encodeURIComponent(member.userId)}`, {
      body: {
        role: listed.role === "owner" ? "admin" : listed.role,
        wrappedVaultKey: dir.wrapKeyForMember(vaultId, vault.keyEpoch, pub),
        wrappedBy: self,
        ...manifestFields(signed),
        verifiedFingerprint: fingerprintText(pub),
      },
    });
    await dir.refresh();
  }
}
