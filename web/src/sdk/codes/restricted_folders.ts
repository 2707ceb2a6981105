import { randomId } from "../api/random";
import type { MembershipManifest, VaultRole } from "../crypto";
import {
  otherAdmins,
  pendingAdminGrants,
  reconcileFolderAdmins,
  reconcileFolders,
  transferredMembers,
  type FolderFamily,
  type FolderReconcilePorts,
  type PendingAdminGrant,
} from "../orgs/folder_reconcile";
import { folderDescendants, type FolderChangeSummary, type VaultMeta } from "../orgs/vault_meta";
import type { VaultRecord } from "../store/records";
import { folderTombstone } from "./folder";
import type { KeyRotation } from "./key_rotation";
import type { GrantResult, SharedVaults } from "./shared_vaults";
import { deletionConfirmed, folderVaultMeta, vaultName } from "./vault_name";
import {
  administers,
  isShared,
  manifestFields,
  memberPublic,
  sdkError as err,
  type CodesVaultContext,
  type LoadedVault,
  type MemberIdentity,
} from "./vault_context";

/** A member chosen for a restricted folder, with the role they get there. */
export type FolderMemberChoice = MemberIdentity & { role: VaultRole };

export type { PendingAdminGrant };

interface Parent {
  vault: VaultRecord;
  manifest: MembershipManifest;
  meta: VaultMeta | null;
}

/** Folders that only their own members open: vaults of their own, shown under a folder of a parent vault. */
export class RestrictedFolders {
  constructor(
    private readonly ctx: CodesVaultContext,
    private readonly shared: SharedVaults,
    private readonly rotation: KeyRotation,
  ) {}

  private self(): string {
    const id = this.ctx.dir.self();
    if (!id) throw err("NOT_SIGNED_IN", "Not signed in");
    return id;
  }

  /** The vault that is to hold a restricted folder. */
  private async parent(vaultId: string, admin: boolean): Promise<Parent> {
    const vault = await this.ctx.store.getVault(vaultId);
    if (!vault) throw err("VAULT_NOT_FOUND", "Unknown vault");
    if (!isShared(vault) || !vault.orgId) throw err("PERSONAL_VAULT", "Restricted folders live in a family or team vault");
    const manifest = vault.blocked ? null : await this.ctx.dir.verifyManifest(vaultId);
    if (!manifest) throw err("VAULT_BLOCKED", "No verified manifest for this vault");
    if (admin && !administers(vault)) throw err("ROLE", "Only the vault owner or an admin can do this");
    if (!admin && vault.role === "viewer") throw err("ROLE", "Viewers cannot create folders");
    if (vault.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const meta = this.ctx.decryptName(vault);
    if (meta?.parentVaultId) throw err("INVALID_INPUT", "A restricted folder cannot hold another restricted folder");
    return { vault, manifest, meta };
  }

  private otherAdmins(p: Parent): string[] {
    return otherAdmins(p.manifest.members, this.ctx.dir.self());
  }

  private inParent(p: Parent, userId: string): boolean {
    return p.manifest.members.some((m) => m.userId === userId);
  }

  /** Members from outside the parent must have a verified safety number, before anything is made. */
  private async requireNewcomersVerified(p: Parent, members: readonly FolderMemberChoice[]): Promise<void> {
    const self = this.ctx.dir.self();
    const trust = this.ctx.trust();
    const unverified: string[] = [];
    for (const m of members) {
      if (m.userId === self || this.inParent(p, m.userId)) continue;
      const verified = trust ? (await trust.state(memberPublic(m))) === "verified" : await this.ctx.dir.isVerified(m.userId);
      if (!verified) unverified.push(m.userId);
    }
    if (unverified.length) throw err("MEMBER_NOT_VERIFIED", "This vault requires a verified safety number before sharing its key", { userIds: unverified });
  }

  async createFolderVault(parentVaultId: string, options: { name: string; parentFolderId?: string | null; inheritedAdmins?: readonly string[] }): Promise<string> {
    const p = await this.parent(parentVaultId, false);
    return this.makeFolderVault(p, options);
  }

  private async makeFolderVault(p: Parent, options: { name: string; parentFolderId?: string | null; inheritedAdmins?: readonly string[] }): Promise<string> {
    const name = vaultName(options.name);
    const parentFolderId = options.parentFolderId ?? null;
    if (parentFolderId && !(await this.ctx.loadVault(p.vault.vaultId)).folders.some((f) => f.folderId === parentFolderId)) {
      throw err("INVALID_INPUT", "Folder not in the parent vault");
    }
    return this.shared.createSharedVault({
      name,
      type: p.vault.type as "family" | "team",
      orgId: p.vault.orgId!,
      requireVerifiedMembers: p.manifest.policy.requireVerifiedMembers === true,
      nameItem: folderVaultMeta(name, p.vault.vaultId, parentFolderId, options.inheritedAdmins),
      privateFolderOf: p.vault.vaultId,
    });
  }

  private async grantAdmins(folderVaultId: string, admins: readonly string[], requireVerified: boolean): Promise<GrantResult[]> {
    const out: GrantResult[] = [];
    for (const userId of admins) {
      const r = await this.shared.tryGrant(folderVaultId, await this.shared.pinnedMember(userId), "admin", { requireVerified });
      out.push({ ...r, userId });
    }
    return out;
  }

  async createPrivateFolder(vaultId: string, options: { name: string; parentFolderId?: string | null }) {
    const p = await this.parent(vaultId, false);
    const admins = this.otherAdmins(p);
    const folderVaultId = await this.makeFolderVault(p, { ...options, inheritedAdmins: admins });
    const shares = await this.grantAdmins(folderVaultId, admins, false);
    return { private: true as const, vaultId: folderVaultId, parentVaultId: vaultId, parentFolderId: options.parentFolderId ?? null, shares };
  }

  async createRestrictedFolder(vaultId: string, options: { name: string; parentFolderId?: string | null; members?: readonly FolderMemberChoice[] }) {
    const p = await this.parent(vaultId, true);
    const members = (options.members ?? []).filter((m) => m.userId !== this.ctx.dir.self());
    await this.requireNewcomersVerified(p, members);
    const folderVaultId = await this.makeFolderVault(p, { name: options.name, parentFolderId: options.parentFolderId });
    const shares: GrantResult[] = [];
    for (const m of members) shares.push(await this.shared.tryGrant(folderVaultId, m, m.role, { requireVerified: !this.inParent(p, m.userId) }));
    return { vaultId: folderVaultId, shares };
  }

  // ---- moving a folder's tree into a restricted folder and back ----

  private async pendingIn(vaultIds: readonly string[]): Promise<boolean> {
    await this.ctx.engine.flush({ force: true });
    return (await this.ctx.store.listOutbox()).some((e) => vaultIds.includes(e.vaultId));
  }

  /** Copies that the service holds as live; the others are counted as not copied. */
  private async landed(vaultId: string, itemIds: readonly string[]): Promise<{ ok: string[]; failed: number }> {
    await this.ctx.engine.flush({ force: true });
    const ok: string[] = [];
    for (const id of itemIds) {
      const e = await this.ctx.engine.effectiveItem(vaultId, id);
      if (e && !e.deleted && !e.pending) ok.push(id);
    }
    return { ok, failed: itemIds.length - ok.length };
  }

  private async writeCopies(target: string, folders: readonly { id: string; body: Record<string, unknown>; name: string }[], codes: readonly { id: string; body: Record<string, unknown>; label: string }[]): Promise<string[]> {
    const ids: string[] = [];
    for (const f of folders) {
      await this.ctx.engine.enqueue(target, f.id, f.body, { create: true, auditLabel: await this.ctx.label(target, f.id, f.name, "folder") });
      ids.push(f.id);
    }
    for (const c of codes) {
      await this.ctx.engine.enqueue(target, c.id, c.body, { create: true, auditLabel: await this.ctx.label(target, c.id, c.label) });
      ids.push(c.id);
    }
    return ids;
  }

  private tombstone(): Record<string, unknown> {
    return { schema: 1, deleted: true, updatedAt: this.ctx.iso(), updatedByDevice: this.ctx.device() };
  }

  /** Removes a vault made for a move that did not complete; gives its id when the service kept it. */
  private async discardVault(vaultId: string): Promise<string | undefined> {
    let leftover: string | undefined;
    try {
      await this.ctx.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}`, { body: { confirm: vaultId } });
    } catch {
      leftover = vaultId;
    }
    await this.ctx.dir.purgeVault(vaultId);
    return leftover;
  }

  async restrictFolder(vaultId: string, folderId: string, options: { members?: readonly FolderMemberChoice[] } = {}) {
    const self = this.self();
    if (!this.ctx.foldersEnabled()) throw err("FOLDERS_DISABLED", "Folders are not enabled");
    const p = await this.parent(vaultId, true);
    this.ctx.requireUnlocked();
    if (await this.pendingIn([vaultId])) throw err("MOVE_INCOMPLETE", "Sync the pending changes of this vault first; nothing was moved", { failed: 0, copied: 0 });

    const loaded = await this.ctx.loadVault(vaultId);
    const tree = this.ctx.tree(loaded);
    const root = tree.folders.get(folderId);
    if (!root) throw err("FOLDER_NOT_FOUND", "Folder not found");
    const descendants = folderDescendants([...tree.folders.values()].map((n) => ({ id: n.id, parentId: n.effectiveParentId })), folderId);
    const moved = new Set([folderId, ...descendants]);
    const codes = loaded.codes.filter((c) => moved.has(tree.itemFolder.get(c.itemId) ?? ""));
    const members = (options.members ?? []).filter((m) => m.userId !== self);
    await this.requireNewcomersVerified(p, members);

    const admins = this.otherAdmins(p);
    const folderVaultId = await this.makeFolderVault(p, { name: root.name, parentFolderId: root.effectiveParentId, inheritedAdmins: admins });
    // The moved folder is the new vault's root: what sat directly in it goes to the root there.
    const newIds = new Map<string, string | null>([[folderId, null]]);
    for (const id of descendants) newIds.set(id, randomId());
    const folderCopies = descendants.map((id) => {
      const f = loaded.folders.find((x) => x.folderId === id)!;
      return { id: newIds.get(id)!, name: f.record.name, body: { ...f.record, parentId: newIds.get(tree.folders.get(id)!.effectiveParentId!) ?? null, updatedAt: this.ctx.iso(), deviceId: this.ctx.device() } };
    });
    const codeCopies = codes.map((c) => ({ id: randomId(), label: this.ctx.codeLabel(c.item), body: this.ctx.body({ ...c.item, folderId: newIds.get(tree.itemFolder.get(c.itemId)!) ?? null, updatedAt: this.ctx.iso() }) }));
    const copies = await this.writeCopies(folderVaultId, folderCopies, codeCopies);
    const { failed } = await this.landed(folderVaultId, copies);
    if (failed > 0) {
      const leftoverVaultId = await this.discardVault(folderVaultId);
      throw err("MOVE_INCOMPLETE", `${failed} records were not copied; nothing was moved`, { failed, copied: copies.length - failed, ...(leftoverVaultId ? { leftoverVaultId } : {}) });
    }

    const sourceNotDeleted = await this.deleteSource(vaultId, loaded, tree, codes, [folderId, ...descendants]);
    const shares = await this.grantAdmins(folderVaultId, admins, false);
    for (const m of members) {
      if (admins.includes(m.userId)) continue;
      shares.push(await this.shared.tryGrant(folderVaultId, m, m.role, { requireVerified: !this.inParent(p, m.userId) }));
    }
    return { vaultId: folderVaultId, moved: codes.length, folders: descendants.length, sourceNotDeleted, shares };
  }

  /**
   * The originals go only now that the copies are the service's: a code changed since it was
   * copied stays, and then so do the folders. Gives how many source records are still there.
   */
  private async deleteSource(vaultId: string, loaded: LoadedVault, tree: ReturnType<CodesVaultContext["tree"]>, codes: LoadedVault["codes"], folders: readonly string[]): Promise<number> {
    await this.ctx.engine.pullVault(vaultId);
    let kept = 0;
    const tombstoned: string[] = [];
    for (const c of codes) {
      const now = await this.ctx.engine.effectiveItem(vaultId, c.itemId);
      if (!now || now.deleted) continue;
      if (now.pending || now.version !== c.version) {
        kept++;
        continue;
      }
      await this.ctx.engine.enqueue(vaultId, c.itemId, this.tombstone(), { auditLabel: await this.ctx.label(vaultId, c.itemId, this.ctx.codeLabel(c.item)) });
      tombstoned.push(c.itemId);
    }
    await this.ctx.engine.flush({ force: true });
    const queued = async (ids: readonly string[]) => (await this.ctx.store.listOutbox()).filter((e) => e.vaultId === vaultId && ids.includes((e as unknown as { itemId: string }).itemId)).length;
    const codesQueued = await queued(tombstoned);
    if (kept > 0 || codesQueued > 0) return kept + codesQueued + folders.length;
    for (const id of [...folders].reverse()) {
      const f = loaded.folders.find((x) => x.folderId === id)!;
      await this.ctx.engine.enqueue(vaultId, id, { ...folderTombstone(tree.folders.get(id)!.effectiveParentId, this.ctx.iso(), this.ctx.device()) }, { auditLabel: await this.ctx.label(vaultId, id, f.record.name, "folder") });
    }
    await this.ctx.engine.flush({ force: true });
    return queued(folders);
  }

  async unrestrictFolder(vaultId: string, options: { confirmation: string }) {
    const v = await this.ctx.store.getVault(vaultId);
    const meta = v ? this.ctx.decryptName(v) : null;
    if (!v || !meta?.parentVaultId || !administers(v)) throw err("INVALID_INPUT", "Not a restricted folder");
    if (!deletionConfirmed(meta.name ?? "", options.confirmation)) throw err("CONFIRMATION_MISMATCH", "Type the folder name to confirm");
    const p = await this.parent(meta.parentVaultId, true);
    if (p.vault.orgId !== v.orgId) throw err("INVALID_INPUT", "Restricted folder and parent belong to different organizations");
    this.ctx.requireUnlocked();
    if (await this.pendingIn([vaultId, p.vault.vaultId])) throw err("MOVE_INCOMPLETE", "Sync the pending changes first; nothing was moved");

    const loaded = await this.ctx.loadVault(vaultId);
    const target = p.vault.vaultId;
    let folderId: string | null = null;
    const folderCopies: { id: string; name: string; body: Record<string, unknown> }[] = [];
    const newIds = new Map<string | null, string | null>();
    const liveInParent = (await this.ctx.loadVault(target)).folders.some((f) => f.folderId === meta.parentFolderId);
    if (this.ctx.foldersEnabled()) {
      folderId = await this.ctx.createPlainFolder(target, { name: meta.name?.trim() || "Carpeta", parentId: meta.parentFolderId && liveInParent ? meta.parentFolderId : null });
      newIds.set(null, folderId);
      const tree = this.ctx.tree(loaded);
      const order = [...tree.folders.values()].sort((a, b) => a.depth - b.depth);
      for (const n of order) newIds.set(n.id, randomId());
      for (const n of order) {
        const f = loaded.folders.find((x) => x.folderId === n.id)!;
        folderCopies.push({ id: newIds.get(n.id)!, name: f.record.name, body: { ...f.record, parentId: newIds.get(n.effectiveParentId) ?? folderId, updatedAt: this.ctx.iso(), deviceId: this.ctx.device() } });
      }
    }
    const tree = this.ctx.tree(loaded);
    const codeCopies = loaded.codes.map((c) => {
      const item = { ...c.item, updatedAt: this.ctx.iso() };
      if (this.ctx.foldersEnabled()) item.folderId = newIds.get(tree.itemFolder.get(c.itemId) ?? null) ?? folderId;
      else delete item.folderId;
      return { id: randomId(), label: this.ctx.codeLabel(c.item), body: this.ctx.body(item) };
    });
    const copies = await this.writeCopies(target, folderCopies, codeCopies);
    const { failed } = await this.landed(target, copies);
    if (failed > 0) {
      // Copies still queued simply leave the outbox; those that landed (and the new folder) are deleted again.
      const folderParents = new Map<string, string | null>(folderCopies.map((f) => [f.id, (f.body.parentId as string | null) ?? null] as const));
      if (folderId) folderParents.set(folderId, meta.parentFolderId && liveInParent ? meta.parentFolderId : null);
      for (const id of [...(folderId ? [folderId] : []), ...copies].reverse()) {
        const e = await this.ctx.engine.effectiveItem(target, id);
        if (!e || e.deleted) continue;
        const body = folderParents.has(id) ? { ...folderTombstone(folderParents.get(id)!, this.ctx.iso(), this.ctx.device()) } : this.tombstone();
        await this.ctx.engine.enqueue(target, id, body);
      }
      await this.ctx.engine.flush({ force: true });
      throw err("MOVE_INCOMPLETE", `${failed} records were not copied; the folder stays restricted`, { failed, copied: copies.length - failed });
    }
    const body: Record<string, unknown> = { confirm: vaultId, unrestrictInto: target };
    const auditLabel = await this.ctx.label(vaultId, vaultId, meta.name ?? "");
    if (auditLabel) body.auditLabel = auditLabel;
    let leftoverVaultId: string | undefined;
    try {
      await this.ctx.api.request("DELETE", `/v1/vaults/${encodeURIComponent(vaultId)}`, { body });
    } catch {
      leftoverVaultId = vaultId;
    }
    await this.ctx.engine.syncAll().catch(() => false);
    if (!leftoverVaultId) await this.ctx.dir.purgeVault(vaultId);
    return { parentVaultId: target, folderId, moved: codeCopies.length, folders: folderCopies.length, ...(leftoverVaultId ? { leftoverVaultId } : {}) };
  }

  // ---- members of a restricted folder ----

  private async folder(vaultId: string): Promise<{ vault: VaultRecord; meta: VaultMeta; manifest: MembershipManifest }> {
    const vault = await this.ctx.store.getVault(vaultId);
    const meta = vault ? this.ctx.decryptName(vault) : null;
    const manifest = vault ? await this.ctx.dir.verifyManifest(vaultId) : null;
    if (!vault || !meta?.parentVaultId || !manifest) throw err("INVALID_INPUT", "Not a restricted folder");
    return { vault, meta, manifest };
  }

  private async administered(vaultId: string) {
    const f = await this.folder(vaultId);
    if (!administers(f.vault)) throw err("ROLE", "Only the vault owner or an admin can do this");
    return f;
  }

  async restrictedFolderMembers(vaultId: string): Promise<{ userId: string; role: string; inheritedAdmin: boolean }[]> {
    const { meta, manifest } = await this.folder(vaultId);
    return manifest.members.map((m) => ({ userId: m.userId, role: m.role, inheritedAdmin: meta.inheritedAdmins.includes(m.userId) }));
  }

  async grantFolderAccess(vaultId: string, identity: MemberIdentity, role: VaultRole): Promise<GrantResult> {
    await this.administered(vaultId);
    return this.shared.grantMember(vaultId, identity, role, { requireVerified: true });
  }

  async removeFolderMember(vaultId: string, userId: string): Promise<{ keyEpoch: number }> {
    await this.administered(vaultId);
    return this.shared.removeAndRotate(vaultId, userId);
  }

  async transferFolderOwner(vaultId: string, userId: string): Promise<void> {
    const { vault, manifest } = await this.administered(vaultId);
    if (!manifest.members.some((m) => m.userId === userId && m.role === "admin")) throw err("INVALID_INPUT", "The new owner must be an admin of this folder");
    const members = transferredMembers(manifest.members, userId);
    const signed = await this.ctx.dir.signNextManifest(vaultId, { keyEpoch: vault.keyEpoch, members, policy: manifest.policy });
    await this.ctx.api.request("POST", `/v1/vaults/${encodeURIComponent(vaultId)}/owner`, { body: { userId, ...manifestFields(signed) } });
    await this.ctx.dir.refresh();
  }

  // ---- keeping folders in line with their parents ----

  private readonly ports: FolderReconcilePorts = {
    space: "codes",
    self: () => this.self(),
    families: (parentVaultId) => this.families(parentVaultId),
    transferOwner: (vaultId, userId) => this.transferFolderOwner(vaultId, userId),
    removeAndRotate: (vaultId, userId) => this.shared.removeAndRotate(vaultId, userId),
    grantAdmin: (vaultId, userId) => this.grantAdminAccess(vaultId, userId),
    get: (path) => this.ctx.api.request("GET", path),
  };

  /** Each shared parent this user may reconcile, with the restricted folders under it that the user administers. */
  private async families(parentVaultId?: string): Promise<FolderFamily[]> {
    const summaries = await this.ctx.list();
    const out: FolderFamily[] = [];
    for (const s of summaries) {
      if (s.restricted || (parentVaultId && s.vaultId !== parentVaultId)) continue;
      const vault = await this.ctx.store.getVault(s.vaultId);
      if (!vault || !isShared(vault) || vault.blocked || !vault.orgId) continue;
      const manifest = await this.ctx.dir.verifyManifest(s.vaultId);
      if (!manifest) continue;
      const folders: FolderFamily["folders"] = [];
      for (const f of summaries.filter((x) => x.parentVaultId === s.vaultId)) {
        const fv = await this.ctx.store.getVault(f.vaultId);
        const fm = fv && administers(fv) && !fv.blocked ? await this.ctx.dir.verifyManifest(f.vaultId) : null;
        const meta = fv ? this.ctx.decryptName(fv) : null;
        if (fv && fm && meta) folders.push({ vaultId: fv.vaultId, members: fm.members, inheritedAdmins: meta.inheritedAdmins });
      }
      if (folders.length) out.push({ parent: { vaultId: vault.vaultId, type: vault.type, orgId: vault.orgId, members: manifest.members }, folders });
    }
    return out;
  }

  reconcileFolders(options: { parentVaultId?: string; parentWithout?: readonly string[]; userIds?: readonly string[] } = {}): Promise<FolderChangeSummary> {
    return reconcileFolders(this.ports, options);
  }

  pendingAdminGrants(options: { parentVaultId?: string } = {}): Promise<PendingAdminGrant[]> {
    return pendingAdminGrants(this.ports, options);
  }

  async grantAdminAccess(folderVaultId: string, userId: string): Promise<GrantResult> {
    const pending = (await this.pendingAdminGrants()).find((g) => g.folderVaultId === folderVaultId && g.userId === userId);
    if (!pending) throw err("INVALID_INPUT", "Not a pending admin of this folder");
    const identity = await this.shared.pinnedMember(userId);
    if (!identity) throw err("VAULT_NOT_FOUND", "This admin has no identity yet");
    const granted = await this.shared.grantMember(folderVaultId, identity, "admin", { requireVerified: true });
    const v = (await this.ctx.store.getVault(folderVaultId))!;
    const meta = this.ctx.decryptName(v)!;
    await this.ctx.rewriteName(v, folderVaultMeta(meta.name ?? "", meta.parentVaultId!, meta.parentFolderId, [...meta.inheritedAdmins, userId]), meta.name ?? "");
    return granted;
  }

  reconcileFolderAdmins(options: { parentVaultId?: string; grantVerified?: boolean } = {}): Promise<FolderChangeSummary> {
    return reconcileFolderAdmins(this.ports, options);
  }
}
