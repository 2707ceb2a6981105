import { isApiError, isSdkError } from "../api/errors";
import type { PendingRotationsResult } from "../codes/key_rotation";
import { manifestFields, memberPublic, type MemberIdentity } from "../codes/vault_context";
import type { VaultRole } from "../crypto";
import { summarizeFolderChanges, type FolderChangeSummary } from "./vault_meta";
import { InvitationService, fingerprintText, orgPath, type OrgView } from "./invitation_service";
import { SdkError } from "../api/errors";
import type { AuditLabel } from "../api/schema";
import type { AuditPage } from "../audit/chain";
import type { AuditEvent, AuditEventSignature } from "../audit/events";
import { codeLabel, type AuditLabelService } from "../audit/labels";

export const DEFAULT_ROTATION_DAYS = 180;
const DAY_MS = 24 * 3600 * 1000;
const err = (code: string, message: string) => new SdkError(code, message);

export interface OwnerAccess {
  granted: { vaultId: string; userId: string }[];
  pending: { vaultId: string; userId: string }[];
  needsVerification: { vaultId: string; userId: string; code: string }[];
  failed: { vaultId: string; userId: string; code: string }[];
}

/** What the passwords space offers the maintenance of an organisation's vaults, while it is open. */
export interface PasswordsVaultMaintenance {
  isUnlocked(): boolean;
  completeOwnerAccess(orgId: string, vaultIds?: readonly string[]): Promise<OwnerAccess>;
  completePendingRotations(options: { orgId?: string; dueVaultIds?: readonly string[] }): Promise<PendingRotationsResult>;
}

export interface MaintenanceResult {
  ownerAccess: OwnerAccess;
  rotations: PendingRotationsResult;
  due: string[];
  twoFactorRequired: boolean;
}

const TWO_FACTOR = "TEAM_2FA_REQUIRED";
const codeOf = (e: unknown): string => {
  const code = (e as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : "ERROR";
};

/** The vaults whose last rotation (or creation) is at least the organisation's period ago; 0 turns it off. */
export function dueVaults(org: Pick<OrgView, "vaults" | "settings">, now: number): { vaultId: string; vaultKind: string }[] {
  const setting = org.settings?.rotationIntervalDays;
  const days = typeof setting === "number" && Number.isFinite(setting) ? setting : DEFAULT_ROTATION_DAYS;
  if (days <= 0) return [];
  return (org.vaults ?? [])
    .filter((v) => {
      const since = Date.parse(v.lastRotatedAt ?? v.createdAt);
      return Number.isFinite(since) && now - since >= days * DAY_MS;
    })
    .map((v) => ({ vaultId: v.vaultId, vaultKind: v.vaultKind ?? "codes" }));
}

const emptyAccess = (): OwnerAccess => ({ granted: [], pending: [], needsVerification: [], failed: [] });

/** An event a client reports itself, such as a code it copied. */
export interface ClientAuditEvent {
  clientEventId: string;
  type: string;
  vaultId?: string;
  itemId?: string;
  clientTs: string;
  meta?: Record<string, unknown>;
  auditLabel?: AuditLabel;
}

/** One end of the log as the service reports it. */
export interface AuditHead {
  seq: number;
  eventId: string;
  hash: string;
  serverTs: string;
}

/** An export of the log in the making or ready; `url` only once it is ready and served by this service. */
export interface AuditExport {
  exportId: string;
  status: "pending" | "ready" | "failed";
  url: string | null;
  expiresAt: string | null;
}

export interface AuditExportRequest {
  format: "csv" | "json";
  from: string;
  to: string;
  actor?: string;
  vaultId?: string;
  type?: string;
}

export interface AuditQuery {
  from?: string;
  to?: string;
  limit?: number;
  cursor?: string;
  actor?: string;
  vaultId?: string;
  type?: string;
}

/** An address of the service's own origin (https in production), without credentials in it. */
export function serviceUrl(raw: unknown, base: string): string | null {
  if (typeof raw !== "string") return null;
  try {
    const url = new URL(raw);
    const origin = new URL(base).origin;
    return url.origin === origin && (url.protocol === "https:" || url.protocol === "http:") && !url.username && !url.password ? url.href : null;
  } catch {
    return null;
  }
}

/** A team: several shared vaults with roles per vault, organisation roles, policies and rotations. */
export class TeamService extends InvitationService {
  /** Seals the labels of reported events; set when labels are built. */
  auditLabels: AuditLabelService | null = null;

  async create(name: string): Promise<OrgView> {
    return (await this.api.request<OrgView>("POST", "/v1/orgs", { body: { kind: "team", name } }))!;
  }

  async createVault(orgId: string, name: string, options: { requireVerifiedMembers?: boolean; newFoldersPrivate?: boolean } = {}): Promise<string> {
    const vaultId = await this.options.vaults.createSharedVault({ name, type: "team", orgId, ...options });
    await this.completeOwnerAccess(orgId, [vaultId]).catch(() => undefined);
    return vaultId;
  }

  async invite(orgId: string, invitation: { email: string; orgRole?: "admin" | "member"; vaultGrants?: { vaultId: string; role: string }[] }): Promise<unknown> {
    return this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/invitations`, { body: invitation });
  }

  /** Confirms a member who accepted, once the admin compared the member's safety number. */
  async confirmMember(orgId: string, member: MemberIdentity): Promise<unknown> {
    const pub = memberPublic(member);
    await this.requireVerifiedIdentity(pub);
    return this.membersChanged(orgId, this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(member.userId)}/confirm`, { body: { verifiedFingerprint: fingerprintText(pub) } }));
  }

  /** Who reads the labels changed with the members: the next label is boxed to the new list. */
  private async membersChanged<T>(orgId: string, change: Promise<T>): Promise<T> {
    try {
      return await change;
    } finally {
      this.auditLabels?.invalidate(orgId);
    }
  }

  async setOrgRole(orgId: string, userId: string, orgRole: string): Promise<unknown> {
    return this.membersChanged(orgId, this.api.request("PATCH", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(userId)}`, { body: { orgRole } }));
  }

  async revokeMember(orgId: string, userId: string, reason?: string, options: { deleteOrphanedVaults?: boolean } = {}): Promise<unknown> {
    const body: Record<string, unknown> = {};
    if (reason !== undefined) body.reason = reason;
    if (options.deleteOrphanedVaults) body.deleteOrphanedVaults = true;
    return this.membersChanged(orgId, this.removeFromOrg(orgId, userId, () => this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(userId)}/revoke`, { body })));
  }

  async removeMember(orgId: string, userId: string): Promise<void> {
    await this.membersChanged(orgId, this.removeFromOrg(orgId, userId, () => this.api.request("DELETE", `/v1/orgs/${orgPath(orgId)}/members/${encodeURIComponent(userId)}`)));
  }

  private async synced(vaultId: string) {
    const vault = await this.options.store.getVault(vaultId);
    const manifest = vault && !vault.blocked ? await this.options.directory.verifyManifest(vaultId) : null;
    if (!vault || !manifest) throw new SdkError("VAULT_NOT_FOUND", "Vault not synced");
    return { vault, manifest };
  }

  async grantVault(vaultId: string, member: MemberIdentity, role: VaultRole): Promise<unknown> {
    await this.synced(vaultId);
    return this.options.vaults.grantMember(vaultId, member, role);
  }

  async changeVaultRole(vaultId: string, userId: string, role: VaultRole): Promise<{ folders: FolderChangeSummary }> {
    const { vault, manifest } = await this.synced(vaultId);
    const before = manifest.members.find((m) => m.userId === userId)?.role;
    const members = manifest.members.map((m) => (m.userId === userId ? { ...m, role } : m));
    const signed = await this.options.directory.signNextManifest(vaultId, { keyEpoch: vault.keyEpoch, members, policy: manifest.policy });
    await this.api.request("PATCH", `/v1/vaults/${encodeURIComponent(vaultId)}/members/${encodeURIComponent(userId)}`, { body: { role, ...manifestFields(signed) } });
    await this.options.directory.refresh();
    const demoted = (before === "owner" || before === "admin") && role !== "admin";
    return { folders: demoted ? await this.reconciled({ parentVaultId: vaultId, userIds: [userId] }) : summarizeFolderChanges([]) };
  }

  async removeFromVault(vaultId: string, userId: string): Promise<{ folders: FolderChangeSummary }> {
    // Out of the signed membership first: the key change that follows reads the exclusion from the chain.
    await this.options.vaults.excludeMember(vaultId, userId);
    try {
      await this.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}/members/${encodeURIComponent(userId)}`);
    } finally {
      this.options.vaults.settleExclusion(vaultId, userId);
    }
    await this.options.directory.refresh();
    return { folders: await this.reconciled({ parentVaultId: vaultId, parentWithout: [userId], userIds: [userId] }) };
  }

  /** A reconciliation after a change never fails the change itself: a failed one reports no folders. */
  private async reconciled(options: { parentVaultId: string; parentWithout?: string[]; userIds?: string[] }): Promise<FolderChangeSummary> {
    try {
      return await this.options.vaults.reconcileFolders(options);
    } catch {
      return summarizeFolderChanges([]);
    }
  }

  async markServiceRotated(vaultId: string, itemId: string): Promise<unknown> {
    return this.api.request("POST", `/v1/vaults/${encodeURIComponent(vaultId)}/items/${encodeURIComponent(itemId)}/service-rotated`);
  }

  async revocations(orgId: string): Promise<unknown[]> {
    return (await this.api.request<{ revocations?: unknown[] }>("GET", `/v1/orgs/${orgPath(orgId)}/revocations`))?.revocations ?? [];
  }

  // ---- policies ----

  async twoFactorPolicy(orgId: string): Promise<unknown> {
    return this.api.request("GET", `/v1/orgs/${orgPath(orgId)}/policy/two-factor`);
  }

  async setTwoFactorPolicy(orgId: string, required: boolean): Promise<unknown> {
    return this.api.request("PUT", `/v1/orgs/${orgPath(orgId)}/policy/two-factor`, { body: { requireAdminTwoFactor: required } });
  }

  async signinWithDevicePolicy(orgId: string): Promise<unknown> {
    return this.api.request("GET", `/v1/orgs/${orgPath(orgId)}/policy/signin-with-device`);
  }

  async setSigninWithDevicePolicy(orgId: string, blocked: boolean): Promise<unknown> {
    return this.api.request("PUT", `/v1/orgs/${orgPath(orgId)}/policy/signin-with-device`, { body: { blockSigninWithDevice: blocked } });
  }

  async updateSettings(orgId: string, changes: Record<string, unknown>): Promise<unknown> {
    return this.api.request("PATCH", `/v1/orgs/${orgPath(orgId)}/settings`, { body: changes });
  }

  async setRotationPolicy(orgId: string, days: number): Promise<unknown> {
    return this.api.request("PATCH", `/v1/orgs/${orgPath(orgId)}/rotation-policy`, { body: { rotationIntervalDays: days } });
  }

  async reconcileVaultAdmins(orgId: string): Promise<unknown> {
    return this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/vault-admins/reconcile`, { body: {} });
  }

  // ---- the audit log ----

  /** Each event naming an item gets the item's label when labels are on and it has none. */
  async sendAuditEvents(orgId: string, events: readonly ClientAuditEvent[]): Promise<unknown> {
    const labelled = await Promise.all(
      events.map(async (e) => {
        if (e.auditLabel || !e.itemId || !e.vaultId || !this.auditLabels) return e;
        const code = await this.options.vaults.getItem({ vaultId: e.vaultId, itemId: e.itemId }).catch(() => null);
        const text = code ? codeLabel(code.item) : "";
        const auditLabel = text ? await this.auditLabels.seal({ orgId, vaultId: e.vaultId, itemId: e.itemId }, { kind: "item", text }) : undefined;
        return auditLabel ? { ...e, auditLabel } : e;
      }),
    );
    return this.api.request("POST", `/v1/orgs/${orgPath(orgId)}/audit/events`, { body: { events: labelled } });
  }

  async audit(orgId: string, query: AuditQuery = {}): Promise<AuditPage> {
    return (await this.api.request<AuditPage>("GET", `/v1/orgs/${orgPath(orgId)}/audit`, { query: { ...query } })) ?? {};
  }

  async auditPending(orgId: string): Promise<AuditEvent[]> {
    return (await this.api.request<{ events?: AuditEvent[] }>("GET", `/v1/orgs/${orgPath(orgId)}/audit/pending`))?.events ?? [];
  }

  async signAuditEvents(orgId: string, signatures: readonly AuditEventSignature[]): Promise<{ results?: { eventId: string; status: string }[] }> {
    return (await this.api.request<{ results?: { eventId: string; status: string }[] }>("POST", `/v1/orgs/${orgPath(orgId)}/audit/signatures`, { body: { signatures } })) ?? {};
  }

  /** The newest and oldest events the service still keeps; the chain verifier is what checks them. */
  async auditHeads(orgId: string): Promise<{ head: AuditHead | null; tail: AuditHead | null; retentionDays: number | null }> {
    const answer = await this.api.request<{ head?: AuditHead | null; tail?: AuditHead | null; retentionDays?: number | null }>("GET", `/v1/orgs/${orgPath(orgId)}/audit/heads`);
    return { head: answer?.head ?? null, tail: answer?.tail ?? null, retentionDays: answer?.retentionDays ?? null };
  }

  /** The service's own check of its chain: a hint only, the client's verdict comes from `auditChain`. */
  async verifyAudit(orgId: string): Promise<{ valid: boolean; checked: number; brokenAtSeq: number | null }> {
    const answer = await this.api.request<{ valid?: unknown; checked?: unknown; brokenAtSeq?: unknown }>("GET", `/v1/orgs/${orgPath(orgId)}/audit/verify`);
    return {
      valid: answer?.valid === true,
      checked: typeof answer?.checked === "number" ? answer.checked : 0,
      brokenAtSeq: typeof answer?.brokenAtSeq === "number" ? answer.brokenAtSeq : null,
    };
  }

  async exportAudit(orgId: string, request: AuditExportRequest): Promise<{ exportId: string }> {
    const answer = await this.api.request<{ exportId?: unknown }>("POST", `/v1/orgs/${orgPath(orgId)}/audit/export`, { body: { ...request } });
    if (typeof answer?.exportId !== "string" || !answer.exportId) throw err("NETWORK", "The export answer names no export");
    return { exportId: answer.exportId };
  }

  /** A download address is handed on only when it points at the account service itself. */
  async getAuditExport(orgId: string, exportId: string): Promise<AuditExport> {
    const answer = await this.api.request<Partial<AuditExport>>("GET", `/v1/orgs/${orgPath(orgId)}/audit/export/${encodeURIComponent(exportId)}`);
    const status = answer?.status === "ready" || answer?.status === "failed" ? answer.status : "pending";
    let url: string | null = null;
    if (status === "ready") {
      url = serviceUrl(answer?.url, this.api.baseUrl);
      if (!url) throw err("INVALID_INPUT", "The export address is not one of the account service");
    }
    return { exportId, status, url, expiresAt: typeof answer?.expiresAt === "string" ? answer.expiresAt : null };
  }

  // ---- owners as admins of every vault, and the periodic upkeep ----

  /** Every active owner of the team becomes an admin of each codes vault this user administers. */
  async completeOwnerAccess(orgId: string, vaultIds?: readonly string[]): Promise<OwnerAccess> {
    const org = await this.get(orgId);
    const owners = org.members.filter((m) => m.orgRole === "owner" && m.status === "active");
    const self = this.options.directory.self();
    const out = emptyAccess();
    for (const v of await this.options.store.listVaults()) {
      if (v.orgId !== orgId || (vaultIds && !vaultIds.includes(v.vaultId))) continue;
      if ((v.role !== "owner" && v.role !== "admin") || v.blocked || v.state === "rotating") continue;
      const manifest = await this.options.directory.verifyManifest(v.vaultId);
      if (!manifest) continue;
      for (const o of owners) {
        if (o.userId === self || manifest.members.some((m) => m.userId === o.userId && (m.role === "owner" || m.role === "admin"))) continue;
        const place = { vaultId: v.vaultId, userId: o.userId };
        if (!o.pkX25519 || !o.pkEd25519 || !o.identityVersion) {
          out.pending.push(place);
          continue;
        }
        try {
          await this.options.vaults.grantMember(v.vaultId, { userId: o.userId, identityVersion: o.identityVersion, pkX25519: o.pkX25519, pkEd25519: o.pkEd25519 }, "admin");
          out.granted.push(place);
        } catch (e) {
          const code = codeOf(e);
          if (code === "MEMBER_NOT_VERIFIED" || code === "KEY_CHANGED") out.needsVerification.push({ ...place, code });
          else out.failed.push({ ...place, code });
        }
      }
    }
    return out;
  }

  async runVaultMaintenance(orgId: string, options: { passwords?: PasswordsVaultMaintenance | null; now?: number } = {}): Promise<MaintenanceResult> {
    const now = options.now ?? this.options.now?.() ?? Date.now();
    const result: MaintenanceResult = { ownerAccess: emptyAccess(), rotations: { rotated: [], blocked: [] }, due: [], twoFactorRequired: false };
    try {
      await this.reconcileVaultAdmins(orgId);
    } catch (e) {
      if (isApiError(e, TWO_FACTOR) || isSdkError(e, TWO_FACTOR)) return { ...result, twoFactorRequired: true };
    }
    const given = options.passwords === undefined ? ((this.options.passwords?.() ?? null) as PasswordsVaultMaintenance | null) : options.passwords;
    const passwords = given?.isUnlocked() ? given : null;
    const merge = (a: OwnerAccess) => {
      for (const k of ["granted", "pending", "needsVerification", "failed"] as const) result.ownerAccess[k].push(...(a[k] as never[]));
    };
    merge(await this.completeOwnerAccess(orgId));
    if (passwords) merge(await passwords.completeOwnerAccess(orgId));
    const due = dueVaults(await this.get(orgId), now);
    result.due = due.map((d) => d.vaultId);
    const codes = await this.options.vaults.completePendingRotations({ orgId, dueVaultIds: due.filter((d) => d.vaultKind !== "passwords").map((d) => d.vaultId) });
    const pw = passwords ? await passwords.completePendingRotations({ orgId, dueVaultIds: due.filter((d) => d.vaultKind === "passwords").map((d) => d.vaultId) }) : { rotated: [], blocked: [] };
    result.rotations = { rotated: [...codes.rotated, ...pw.rotated], blocked: [...codes.blocked, ...pw.blocked] };
    // A team that demands two-factor of its admins refuses them all alike: one flag, not a list of failures.
    const twoFactor = (x: { code: string }) => x.code === TWO_FACTOR;
    result.twoFactorRequired = result.ownerAccess.failed.some(twoFactor) || result.rotations.blocked.some(twoFactor);
    result.ownerAccess.failed = result.ownerAccess.failed.filter((x) => !twoFactor(x));
    result.rotations.blocked = result.rotations.blocked.filter((x) => !twoFactor(x));
    return result;
  }
}
