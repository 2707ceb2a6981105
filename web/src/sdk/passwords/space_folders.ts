import { SdkError } from "../api/errors";
import { deletionConfirmed, folderVaultMeta, vaultName } from "../codes/vault_name";
import {
  errorCode,
  otherAdmins,
  pendingAdminGrants,
  reconcileFolderAdmins,
  reconcileFolders,
  transferredMembers,
  type FolderFamily,
  type FolderReconcilePorts,
  type PendingAdminGrant,
} from "../orgs/folder_reconcile";
import { folderDescendants, type FolderChangeSummary } from "../orgs/vault_meta";
import type { MembershipManifest } from "../crypto";
import { folderTombstone, folderView, newFolderRecord } from "./records";
import type { ContentHost, LoginEntry, SpaceContent, SpaceVaultEntry } from "./space_content";
import type { SpaceLogins } from "./space_logins";
import type { SpaceSharing } from "./space_sharing";
import type { SpaceVaultOps } from "./space_vault_ops";

type Body = Record<string, unknown>;
type Role = "owner" | "admin" | "manager" | "viewer";

/** A member chosen for a restricted folder, with the role they get there. */
export interface FolderMemberChoice {
  userId: string;
  role: Exclude<Role, "owner">;
}

export interface FolderShare {
  userId: string;
  status: "granted" | "failed";
  code?: string;
}

export type { PendingAdminGrant };

interface Parent {
  vault: SpaceVaultEntry & { orgId: string };
  members: MembershipManifest["members"];
  policy: { requireVerifiedMembers: boolean };
}

const enc = encodeURIComponent;
const err = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});
const isAdmin = (role: unknown) => role === "owner" || role === "admin";
const NEWCOMERS = "Compara el número de seguridad de las personas nuevas antes de crear la carpeta";

/** Parents before children: a folder whose parent is not in the list counts as one at the top. */
function levelOrder(folders: Map<string, { record: Body }>, rootId: string | null): string[] {
  const list = [...folders].map(([id, f]) => {
    const parentId = folderView(f.record).parentId;
    return { id, parentId: parentId !== null && folders.has(parentId) ? parentId : "" };
  });
  return folderDescendants(list, rootId ?? "");
}

/**
 * Restricted and private folders of family and team passwords vaults: folder vaults of their own,
 * shown under a folder of their parent vault.
 */
export class SpaceFolders {
  constructor(
    private readonly content: SpaceContent,
    private readonly logins: SpaceLogins,
    private readonly ops: SpaceVaultOps,
    private readonly sharing: SpaceSharing,
    private readonly host: ContentHost,
  ) {
    sharing.reconcileFoldersFor = (options) => this.reconcileFolders(options);
  }

  private iso(): string {
    return new Date(this.host.now()).toISOString();
  }

  private self(): string {
    const place = this.host.place();
    if (!place || !this.host.secrets()) throw err("LOCKED", "Contraseñas is locked");
    return place.userId;
  }

  private manifestMembers(vaultId: string): Parent["members"] | null {
    const m = this.content.manifestOf(vaultId);
    return m?.status === "valid" && m.parsed ? m.parsed.members : null;
  }

  /** The shared vault that is to hold a folder vault. */
  private async parent(vaultId: string, kind: "restricted" | "private"): Promise<Parent> {
    this.self();
    const known = this.content.vault(vaultId);
    if (known && ((known.type !== "family" && known.type !== "team") || typeof known.orgId !== "string")) {
      throw err("PERSONAL_VAULT", kind === "restricted" ? "Restricted folders live in a family or team vault" : "Private folders live in a family or team vault");
    }
    const v = kind === "restricted" ? this.ops.manageableVault(vaultId) : this.ops.writableVault(vaultId);
    const manifest = this.content.manifestOf(vaultId);
    if (manifest?.status === "invalid") throw err("VAULT_BLOCKED", "This vault is blocked on this device");
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    if (this.content.vaultName(v)?.parentVaultId) throw err("INVALID_INPUT", "A restricted folder cannot hold another restricted folder");
    const members = this.manifestMembers(vaultId) ?? (await this.sharing.listMembers(vaultId)).filter((m) => !m.pending).map((m) => ({ userId: m.userId, role: m.role as Role, identityVersion: m.identityVersion }));
    return { vault: v as Parent["vault"], members, policy: this.sharing.vaultPolicy(vaultId) };
  }

  private inParent(p: Parent, userId: string): boolean {
    return p.members.some((m) => m.userId === userId);
  }

  /** Chosen members must be in the organisation; newcomers to the parent must be compared first. */
  private async checkChosen(p: Parent, members: readonly FolderMemberChoice[]): Promise<void> {
    if (members.length === 0) return;
    const org = await this.host.gated<{ members?: { userId: string; status?: string }[] }>("GET", `/v1/orgs/${enc(p.vault.orgId)}`);
    const active = new Set((org?.members ?? []).filter((m) => m.status === "active").map((m) => m.userId));
    const outside = members.filter((m) => !active.has(m.userId)).map((m) => m.userId);
    if (outside.length) throw err("INVALID_INPUT", "Only members of this family / team can be added", { userIds: outside });
    const groups: Record<"KEY_CHANGED" | "SPACE_REQUIRED" | "IDENTITY_NOT_VERIFIED", string[]> = { KEY_CHANGED: [], SPACE_REQUIRED: [], IDENTITY_NOT_VERIFIED: [] };
    for (const m of members) {
      if (this.inParent(p, m.userId)) continue;
      try {
        const { space, codes } = await this.sharing.orgSpaceIdentity(p.vault.orgId, m.userId);
        if (!space) {
          groups.SPACE_REQUIRED.push(m.userId);
          continue;
        }
        const c = await this.sharing.checkSpaceIdentity(m.userId, space.spaceId, space.identityChain, p.vault.orgId, codes);
        if (c.state === "changed") groups.KEY_CHANGED.push(m.userId);
        else if (c.state !== "verified" && !c.codesVerified) groups.IDENTITY_NOT_VERIFIED.push(m.userId);
      } catch (e) {
        const code = errorCode(e);
        if (code === "KEY_CHANGED") groups.KEY_CHANGED.push(m.userId);
        else if (code === "IDENTITY_NOT_PINNED") groups.IDENTITY_NOT_VERIFIED.push(m.userId);
        else throw e;
      }
    }
    for (const code of ["KEY_CHANGED", "SPACE_REQUIRED", "IDENTITY_NOT_VERIFIED"] as const) {
      if (groups[code].length) throw err(code, NEWCOMERS, { userIds: groups[code] });
    }
  }

  private async makeFolderVault(p: Parent, options: { name: string; parentFolderId: string | null; inheritedAdmins?: readonly string[] }): Promise<string> {
    const name = vaultName(options.name);
    if (options.parentFolderId !== null && !this.content.folders(p.vault.vaultId).has(options.parentFolderId)) throw err("INVALID_INPUT", "Folder not in the parent vault");
    return this.sharing.createSharedVault({
      type: p.vault.type as "family" | "team",
      orgId: p.vault.orgId,
      nameBlobItem: name,
      requireVerifiedMembers: p.policy.requireVerifiedMembers,
      folderOf: { parentVaultId: p.vault.vaultId, parentFolderId: options.parentFolderId, inheritedAdmins: options.inheritedAdmins },
    });
  }

  private async grant(vaultId: string, userId: string, role: Exclude<Role, "owner">, requireVerified: boolean): Promise<FolderShare> {
    try {
      await this.sharing.shareVault(vaultId, userId, role, { requireVerified });
      return { userId, status: "granted" };
    } catch (e) {
      return { userId, status: "failed", code: errorCode(e) };
    }
  }

  private async grantAll(vaultId: string, p: Parent, admins: readonly string[], members: readonly FolderMemberChoice[]): Promise<FolderShare[]> {
    const shares: FolderShare[] = [];
    for (const userId of admins) shares.push(await this.grant(vaultId, userId, "admin", false));
    for (const m of members) if (!admins.includes(m.userId)) shares.push(await this.grant(vaultId, m.userId, m.role, !this.inParent(p, m.userId)));
    return shares;
  }

  async createRestrictedFolder(parentVaultId: string, options: { name: string; parentFolderId?: string | null; members?: readonly FolderMemberChoice[] }) {
    const self = this.self();
    const p = await this.parent(parentVaultId, "restricted");
    const members = (options.members ?? []).filter((m) => m.userId !== self);
    await this.checkChosen(p, members);
    const vaultId = await this.makeFolderVault(p, { name: options.name, parentFolderId: options.parentFolderId ?? null });
    const shares = await this.grantAll(vaultId, p, [], members);
    return { vaultId, moved: 0, folders: 0, sourceNotDeleted: 0, shares };
  }

  async createPrivateFolder(parentVaultId: string, options: { name: string; parentFolderId?: string | null }) {
    const self = this.self();
    const p = await this.parent(parentVaultId, "private");
    const admins = otherAdmins(p.members, self);
    const parentFolderId = options.parentFolderId ?? null;
    const vaultId = await this.makeFolderVault(p, { name: options.name, parentFolderId, inheritedAdmins: admins });
    const shares = await this.grantAll(vaultId, p, admins, []);
    return { private: true as const, vaultId, parentVaultId, parentFolderId, shares };
  }

  // ---- moving a folder's tree into a folder vault and back ----

  private async pendingIn(vaultIds: readonly string[]): Promise<boolean> {
    await this.content.flushOutbox();
    return (await this.content.outbox.entries()).some((e) => vaultIds.includes(e.vaultId));
  }

  /**
   * Copies folders (parents first, each under its new parent) and logins (with their files) into a vault.
   * Gives the ids that landed on the service; a copy still queued counts as not copied.
   */
  private async copyInto(
    target: string,
    folders: readonly { id: string; record: Body }[],
    logins: readonly { from: LoginEntry; folderId: string | null }[],
    onProgress?: (done: number, total: number) => void,
  ): Promise<{ folders: string[]; logins: string[]; failed: number }> {
    const out = { folders: [] as string[], logins: [] as string[], failed: 0 };
    const total = folders.length + logins.length;
    let done = 0;
    const tick = () => onProgress?.(++done, total);
    onProgress?.(0, total);
    for (const f of folders) {
      tick();
      try {
        await this.ops.writeFolder(target, f.id, 0, false, f.record, folderView(f.record).name);
        if (this.content.folders(target).get(f.id)?.pending === false) out.folders.push(f.id);
        else out.failed++;
      } catch {
        out.failed++;
      }
    }
    const at = this.iso();
    const device = this.host.deviceId();
    const plain = logins.filter((l) => !(this.logins.record(l.from).attachments?.length ?? 0));
    for (const l of logins.filter((x) => !plain.includes(x))) {
      tick();
      try {
        if (!this.logins.copyWithFiles) throw err("NOT_AVAILABLE", "Moving files between vaults is not available");
        out.logins.push((await this.logins.copyWithFiles(l.from, target, l.folderId)).itemId);
      } catch {
        out.failed++;
      }
    }
    const writes = plain.map((l) => ({ itemId: this.content.newId(), baseVersion: 0, record: { ...this.logins.record(l.from), folderId: l.folderId, deviceId: device, updatedAt: at } }));
    const written = await this.logins.writeBatch(target, writes, tick);
    for (const w of written.ok) if (!w.pending) out.logins.push(w.itemId);
    out.failed += plain.length - written.ok.filter((w) => !w.pending).length;
    return out;
  }

  /** Removes a vault made for a move that did not complete; gives its id when the service kept it. */
  private async discardVault(vaultId: string): Promise<string | undefined> {
    let leftover: string | undefined;
    try {
      await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}`, { confirm: vaultId });
    } catch {
      leftover = vaultId;
    }
    await this.content.forgetVault(vaultId, { travel: true, gone: leftover === undefined });
    return leftover;
  }

  async restrictFolder(vaultId: string, folderId: string, options: { members?: readonly FolderMemberChoice[]; onProgress?: (done: number, total: number) => void } = {}) {
    const self = this.self();
    const p = await this.parent(vaultId, "restricted");
    if (await this.pendingIn([vaultId])) throw err("MOVE_INCOMPLETE", "Sync the pending changes of this vault first; nothing was moved", { failed: 0, copied: 0 });
    const folders = this.content.folders(vaultId);
    const root = folders.get(folderId);
    if (!root) throw err("ITEM_NOT_FOUND", "Folder not found");
    const members = (options.members ?? []).filter((m) => m.userId !== self);
    await this.checkChosen(p, members);

    const descendants = levelOrder(folders, folderId);
    const moved = new Set([folderId, ...descendants]);
    const logins = this.content.logins(vaultId).filter((l) => moved.has(this.logins.record(l).folderId ?? ""));
    const admins = otherAdmins(p.members, self);
    const rootView = folderView(root.record);
    const parentFolderId = rootView.parentId !== null && folders.has(rootView.parentId) ? rootView.parentId : null;
    const folderVaultId = await this.makeFolderVault(p, { name: rootView.name.trim() || "Carpeta", parentFolderId, inheritedAdmins: admins });
    // The moved folder is the new vault's root: what sat directly in it goes to the root there.
    const newIds = new Map<string, string | null>([[folderId, null]]);
    for (const id of descendants) newIds.set(id, this.content.newId());
    const at = this.iso();
    const folderCopies = descendants.map((id) => {
      const rec = folders.get(id)!.record;
      return { id: newIds.get(id)!, record: { ...rec, parentId: newIds.get(folderView(rec).parentId ?? "") ?? null, updatedAt: at, deviceId: this.host.deviceId() } };
    });
    const loginCopies = logins.map((l) => ({ from: l, folderId: newIds.get(this.logins.record(l).folderId ?? "") ?? null }));
    const total = folderCopies.length + loginCopies.length;
    const copied = await this.copyInto(folderVaultId, folderCopies, loginCopies, options.onProgress);
    if (copied.failed > 0) {
      const leftoverVaultId = await this.discardVault(folderVaultId);
      throw err("MOVE_INCOMPLETE", "Some logins were not copied; nothing was moved", { failed: copied.failed, copied: total - copied.failed, ...(leftoverVaultId ? { leftoverVaultId } : {}) });
    }

    // The originals go only now that every copy is the service's.
    const deleted = await this.logins.deleteLogins(logins.map((l) => ({ vaultId, itemId: l.itemId })));
    let sourceNotDeleted = deleted.failed.length;
    if (sourceNotDeleted > 0) sourceNotDeleted += moved.size;
    else {
      for (const id of [folderId, ...descendants].reverse()) {
        const f = this.content.folders(vaultId).get(id);
        if (!f) continue;
        const view = folderView(f.record);
        try {
          await this.ops.writeFolder(vaultId, id, f.version, true, folderTombstone(view.parentId, this.iso(), this.host.deviceId()), view.name);
        } catch {
          sourceNotDeleted++;
        }
      }
    }
    const shares = await this.grantAll(folderVaultId, p, admins, members);
    this.host.events.emit("logins.changed", { vaultId });
    return { vaultId: folderVaultId, moved: logins.length, folders: descendants.length, sourceNotDeleted, shares };
  }

  async unrestrictFolder(folderVaultId: string, options: { confirmation: string; onProgress?: (done: number, total: number) => void }) {
    this.self();
    const v = this.content.vault(folderVaultId);
    const meta = v ? this.content.vaultName(v) : null;
    const parent = meta?.parentVaultId ? this.content.vault(meta.parentVaultId) : null;
    if (!v || !meta?.parentVaultId || !parent || !isAdmin(v.role) || parent.type === "personal") throw err("INVALID_INPUT", "This vault is not a restricted folder of a vault you can open");
    if (parent.orgId !== v.orgId) throw err("INVALID_INPUT", "Restricted folder and parent belong to different organizations");
    if (!deletionConfirmed(meta.name ?? "", options.confirmation)) throw err("CONFIRMATION_MISMATCH", "Type the folder name to confirm");
    const target = parent.vaultId;
    this.ops.writableVault(target);
    if (await this.pendingIn([folderVaultId, target])) throw err("MOVE_INCOMPLETE", "Sync the pending changes first; nothing was moved");

    const at = this.iso();
    const device = this.host.deviceId();
    const declared = meta.parentFolderId && this.content.folders(target).has(meta.parentFolderId) ? meta.parentFolderId : null;
    const folderId = this.content.newId();
    const home = newFolderRecord(meta.name?.trim() || "Carpeta", declared, at, device) as unknown as Body;
    const folders = this.content.folders(folderVaultId);
    const order = levelOrder(folders, null);
    const newIds = new Map<string, string>(order.map((id) => [id, this.content.newId()] as const));
    const folderCopies = [
      { id: folderId, record: home },
      ...order.map((id) => {
        const rec = folders.get(id)!.record;
        const parentId = folderView(rec).parentId;
        return { id: newIds.get(id)!, record: { ...rec, parentId: (parentId !== null && newIds.get(parentId)) || folderId, updatedAt: at, deviceId: device } };
      }),
    ];
    const logins = this.content.logins(folderVaultId).map((l) => {
      const inFolder = this.logins.record(l).folderId ?? null;
      return { from: l, folderId: (inFolder !== null && newIds.get(inFolder)) || folderId };
    });
    const total = folderCopies.length + logins.length;
    const copied = await this.copyInto(target, folderCopies, logins, options.onProgress);
    if (copied.failed > 0) {
      await this.undoCopies(target, copied);
      throw err("MOVE_INCOMPLETE", "Some logins were not copied; the folder is still restricted", { failed: copied.failed, copied: total - copied.failed });
    }
    const body: Body = { confirm: folderVaultId, unrestrictInto: target };
    const auditLabel = await this.content.auditLabelFor(folderVaultId, undefined, meta.name ?? "");
    if (auditLabel !== undefined) body.auditLabel = auditLabel;
    let leftoverVaultId: string | undefined;
    try {
      await this.host.gated("DELETE", `/v1/vaults/${enc(folderVaultId)}`, body);
      await this.content.forgetVault(folderVaultId, { travel: true, gone: true });
    } catch {
      leftoverVaultId = folderVaultId;
    }
    await this.content.syncAll().catch(() => undefined);
    this.host.events.emit("logins.changed", { vaultId: target });
    return { parentVaultId: target, folderId, moved: logins.length, folders: order.length, ...(leftoverVaultId ? { leftoverVaultId } : {}) };
  }

  /** Takes back the copies of a move that did not complete: queued ones leave the outbox, landed ones are deleted. */
  private async undoCopies(target: string, copied: { folders: string[]; logins: string[] }): Promise<void> {
    await this.content.outbox.update(({ outbox }) => {
      outbox.splice(0, outbox.length, ...outbox.filter((e) => e.vaultId !== target));
    });
    await this.logins.deleteLogins(copied.logins.map((itemId) => ({ vaultId: target, itemId })));
    for (const id of [...copied.folders].reverse()) {
      const f = this.content.folders(target).get(id);
      if (!f) continue;
      const view = folderView(f.record);
      await this.ops.writeFolder(target, id, f.version, true, folderTombstone(view.parentId, this.iso(), this.host.deviceId()), view.name).catch(() => undefined);
    }
  }

  // ---- the members of folder vaults, kept in line with their parents ----

  private folderVault(vaultId: string): SpaceVaultEntry & { orgId: string } {
    const v = this.content.vault(vaultId);
    if (!v || !this.content.vaultName(v)?.parentVaultId) throw err("INVALID_INPUT", "Not a restricted folder");
    return this.sharing.adminVault(vaultId);
  }

  async transferFolderOwner(vaultId: string, userId: string): Promise<void> {
    this.folderVault(vaultId);
    const members = this.manifestMembers(vaultId);
    if (!members) throw err("MANIFEST_UNVERIFIED", "An admin must re-sign this vault membership first");
    if (!members.some((m) => m.userId === userId && m.role === "admin")) throw err("INVALID_INPUT", "The new owner must be an admin of this folder");
    await this.host.gated("POST", `/v1/vaults/${enc(vaultId)}/owner`, { userId, ...this.sharing.nextManifest(vaultId, { members: transferredMembers(members, userId) }) });
    await this.content.syncAll();
    this.host.events.emit("sharing.changed", { vaultId, orgId: this.content.vault(vaultId)?.orgId });
  }

  private readonly ports: FolderReconcilePorts = {
    space: "passwords",
    self: () => this.self(),
    families: async (parentVaultId) => this.families(parentVaultId),
    transferOwner: (vaultId, userId) => this.transferFolderOwner(vaultId, userId),
    removeAndRotate: (vaultId, userId) => this.sharing.removeMember(vaultId, userId),
    grantAdmin: (vaultId, userId) => this.grantAdminAccess(vaultId, userId),
    get: (path) => this.host.gated("GET", path),
  };

  private families(parentVaultId?: string): FolderFamily[] {
    const entries = this.content.listVaultEntries();
    const out: FolderFamily[] = [];
    for (const v of entries) {
      if ((v.type !== "family" && v.type !== "team") || typeof v.orgId !== "string" || (parentVaultId && v.vaultId !== parentVaultId)) continue;
      if (this.content.vaultName(v)?.parentVaultId) continue;
      const members = this.manifestMembers(v.vaultId);
      if (!members) continue;
      const folders: FolderFamily["folders"] = [];
      for (const f of entries) {
        const meta = f.vaultId === v.vaultId ? null : this.content.vaultName(f);
        const fm = meta?.parentVaultId === v.vaultId && f.orgId === v.orgId && isAdmin(f.role) ? this.manifestMembers(f.vaultId) : null;
        if (meta && fm) folders.push({ vaultId: f.vaultId, members: fm, inheritedAdmins: meta.inheritedAdmins });
      }
      if (folders.length) out.push({ parent: { vaultId: v.vaultId, type: v.type, orgId: v.orgId, members }, folders });
    }
    return out;
  }

  reconcileFolders(options: { parentVaultId?: string; parentWithout?: readonly string[]; userIds?: readonly string[] } = {}): Promise<FolderChangeSummary> {
    return reconcileFolders(this.ports, options);
  }

  pendingAdminGrants(options: { parentVaultId?: string } = {}): Promise<PendingAdminGrant[]> {
    return pendingAdminGrants(this.ports, options);
  }

  async grantAdminAccess(folderVaultId: string, userId: string): Promise<{ status: "granted" }> {
    const pending = (await this.pendingAdminGrants()).find((g) => g.folderVaultId === folderVaultId && g.userId === userId);
    if (!pending) throw err("INVALID_INPUT", "Not a pending admin of this folder");
    const granted = await this.sharing.shareVault(folderVaultId, userId, "admin", { requireVerified: true });
    const v = this.content.vault(folderVaultId)!;
    const meta = this.content.vaultName(v)!;
    await this.ops.patchName(v, folderVaultMeta(meta.name ?? "", meta.parentVaultId!, meta.parentFolderId, [...meta.inheritedAdmins, userId]), {}, meta.name ?? "");
    return granted;
  }

  reconcileFolderAdmins(options: { parentVaultId?: string; grantVerified?: boolean } = {}): Promise<FolderChangeSummary> {
    return reconcileFolderAdmins(this.ports, options);
  }
}
