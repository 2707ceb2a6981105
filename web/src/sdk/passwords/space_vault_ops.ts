import { SdkError, isApiError } from "../api/errors";
import { loginLabel } from "../audit/labels";
import { deletionConfirmed, nameFields, sealVaultName, vaultName } from "../codes/vault_name";
import { isAdminRole } from "../crypto";
import { fitLoginSize, loginPlaintext, parseLoginRecord } from "./login_record";
import { folderName, folderTombstone, folderView, newFolderRecord, openRecord } from "./records";
import type { ContentHost, SpaceContent, SpaceVaultEntry, VaultSummary } from "./space_content";
import { CONTENT_KV } from "./space_content";

type Body = Record<string, unknown>;

const enc = encodeURIComponent;
const err = (code: string, message: string, details?: Record<string, unknown>) => new SdkError(code, message, details ? { details } : {});
const epochOf = (v: SpaceVaultEntry) => (typeof v.keyEpoch === "number" ? v.keyEpoch : 1);

/** Moves logins between vaults; the logins service fills it. */
export type LoginMover = (refs: { vaultId: string; itemId: string }[], target: { vaultId: string; folderId?: string | null }) => Promise<{ moved: unknown[]; failed: { code: string }[]; pending?: number }>;

/** The vault operations that need no sharing, the folders of a vault, and signing old records. */
export class SpaceVaultOps {
  moveLogins: LoginMover | null = null;
  /** Makes a private folder (a folder vault of its own); the folders service fills it. */
  privateFolder: ((vaultId: string, input: { name: string; parentFolderId: string | null }) => Promise<{ private: true; vaultId: string; parentVaultId: string; parentFolderId: string | null; shares: unknown[] }>) | null = null;

  constructor(
    private readonly content: SpaceContent,
    private readonly host: ContentHost,
  ) {}

  private iso(): string {
    return new Date(this.host.now()).toISOString();
  }

  private unlocked(): void {
    if (!this.host.secrets()) throw err("LOCKED", "Contraseñas is locked");
  }

  // ---- the vault list ----

  listVaults(): VaultSummary[] {
    const c = this.content;
    return c.listVaultEntries().map((v) => {
      const manifest = c.manifestOf(v.vaultId);
      const n = c.vaultName(v);
      const personal = v.type === "personal";
      const blocked = manifest?.status === "invalid";
      const role = typeof v.role === "string" ? v.role : "viewer";
      const out: VaultSummary = {
        vaultId: v.vaultId,
        type: typeof v.type === "string" ? v.type : "personal",
        role,
        keyEpoch: epochOf(v),
        blocked,
        orgId: typeof v.orgId === "string" ? v.orgId : null,
        loginCount: typeof v.loginCount === "number" ? v.loginCount : 0,
        name: n?.name ?? null,
        canManage: !personal && (role === "owner" || role === "admin") && !blocked,
        safeForTravel: v.safeForTravel === true,
        memberCount: manifest?.status === "valid" && manifest.parsed ? manifest.parsed.members.length : null,
        restricted: !!n?.parentVaultId,
        parentVaultId: n?.parentVaultId ?? null,
        parentFolderId: n?.parentFolderId ?? null,
        newFoldersPrivate: n?.newFoldersPrivate === true,
      };
      if (v.rotationRequired === true) out.rotationRequired = true;
      if (manifest) out.manifestStatus = manifest.status;
      if (!personal && manifest?.status === "valid" && manifest.parsed) out.requireVerifiedMembers = manifest.parsed.policy.requireVerifiedMembers;
      return out;
    });
  }

  writableVault(vaultId: string): SpaceVaultEntry {
    const v = this.content.vault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Not a passwords vault");
    if (v.role === "viewer") throw err("ROLE", "Read-only for this role");
    return v;
  }

  manageableVault(vaultId: string): SpaceVaultEntry {
    const v = this.content.vault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Not a passwords vault");
    if (v.type === "personal") throw err("PERSONAL_VAULT", "The personal vault cannot be renamed or deleted (only emptied)");
    if (v.role !== "owner" && v.role !== "admin") throw err("ROLE", "Only the vault owner or an admin can do this");
    return v;
  }

  async patchName(v: SpaceVaultEntry, fields: Body, extra: Body, labelText: string): Promise<void> {
    const epoch = epochOf(v);
    const key = this.content.key(v.vaultId, epoch);
    if (!key) throw err("VAULT_NOT_FOUND", "This device has no key for this vault");
    const body: Body = { nameBlob: sealVaultName(key, v.vaultId, epoch, fields), ...extra };
    const auditLabel = await this.content.auditLabelFor(v.vaultId, undefined, labelText);
    if (auditLabel !== undefined) body.auditLabel = auditLabel;
    await this.host.gated("PATCH", `/v1/vaults/${enc(v.vaultId)}`, body);
    v.nameBlob = body.nameBlob as string;
  }

  async renameVault(vaultId: string, nameIn: string): Promise<void> {
    const v = this.manageableVault(vaultId);
    const name = vaultName(nameIn);
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const n = this.content.vaultName(v);
    await this.patchName(v, nameFields(n, name, n?.newFoldersPrivate === true), {}, name);
    this.host.events.emit("logins.changed", { vaultId });
    this.host.events.emit("sharing.changed", { vaultId, ...(typeof v.orgId === "string" ? { orgId: v.orgId } : {}) });
  }

  async setNewFoldersPrivate(vaultId: string, on: boolean): Promise<void> {
    const v = this.manageableVault(vaultId);
    if (v.state === "rotating") throw err("INVALID_INPUT", "Finish the key rotation first");
    const n = this.content.vaultName(v);
    if (n?.parentVaultId) throw err("INVALID_INPUT", "A restricted folder cannot hold restricted folders");
    if ((n?.newFoldersPrivate === true) === on) return;
    await this.patchName(v, nameFields(n, n?.name ?? null, on), { setting: { newFoldersPrivate: on } }, n?.name ?? "");
  }

  async deleteVault(vaultId: string, options: { confirmation: string; moveItemsTo?: string }): Promise<{ moved: number }> {
    const v = this.manageableVault(vaultId);
    const name = this.content.vaultName(v)?.name ?? null;
    if (!deletionConfirmed(name, options.confirmation)) throw err("CONFIRMATION_MISMATCH", "Type the vault name to confirm");
    let moved = 0;
    if (options.moveItemsTo !== undefined) {
      if (options.moveItemsTo === vaultId) throw err("INVALID_INPUT", "Choose another vault");
      this.writableVault(options.moveItemsTo);
      const refs = this.content.logins(vaultId).map((l) => ({ vaultId, itemId: l.itemId }));
      if (refs.length > 0) {
        if (!this.moveLogins) throw err("NOT_AVAILABLE", "Moving logins is not available yet");
        const r = await this.moveLogins(refs, { vaultId: options.moveItemsTo, folderId: null });
        const failed = r.failed.filter((f) => !f.code.startsWith("SOURCE_NOT_DELETED"));
        if (failed.length > 0 || (r.pending ?? 0) > 0) throw err("MOVE_INCOMPLETE", "Some logins were not copied yet; nothing was deleted", { failed: failed.length, copied: r.moved.length });
        moved = r.moved.length;
      }
    }
    const body: Body = { confirm: vaultId };
    const auditLabel = await this.content.auditLabelFor(vaultId, undefined, name ?? "");
    if (auditLabel !== undefined) body.auditLabel = auditLabel;
    await this.host.gated("DELETE", `/v1/vaults/${enc(vaultId)}`, body);
    await this.content.forgetVault(vaultId, { gone: true });
    this.host.events.emit("sharing.changed", { vaultId, ...(typeof v.orgId === "string" ? { orgId: v.orgId } : {}) });
    await this.content.syncAll().catch(() => undefined);
    return { moved };
  }

  // ---- travel ----

  async localVaultIds(): Promise<string[]> {
    const store = this.host.store;
    const ids = new Set(this.content.listVaultEntries().map((v) => v.vaultId));
    for (const id of (await store.getKv<string[]>(CONTENT_KV.knownVaults)) ?? []) ids.add(id);
    for (const id of Object.keys((await store.getKv<Record<string, string>>(CONTENT_KV.manifestAnchors)) ?? {})) ids.add(id);
    for (const v of this.content.logins()) ids.add(v.vaultId);
    const personal = this.content.personalVaultId();
    if (personal) ids.add(personal);
    return [...ids];
  }

  async travelBlockingVaults(): Promise<string[]> {
    const list = (await this.host.store.getKv<SpaceVaultEntry[]>(CONTENT_KV.vaultList)) ?? [];
    const safe = (id: string) => (this.content.vault(id) ?? list.find((v) => v.vaultId === id))?.safeForTravel === true;
    const ids = new Set([...(await this.content.outbox.entries()), ...(await this.content.outbox.parked())].map((e) => e.vaultId));
    return [...ids].filter((id) => !safe(id));
  }

  async applyTravelMode(since: string): Promise<void> {
    if (this.host.secrets()) {
      await this.content.syncAll();
      return;
    }
    const store = this.host.store;
    if ((await store.getKv<string>(CONTENT_KV.travelPurgedSince)) === since) return;
    const list = (await store.getKv<SpaceVaultEntry[]>(CONTENT_KV.vaultList)) ?? [];
    for (const id of await this.localVaultIds()) {
      if (list.find((v) => v.vaultId === id)?.safeForTravel === true) continue;
      await this.content.forgetVault(id, { travel: true });
    }
    await store.setKv(CONTENT_KV.travelPurgedSince, since);
  }

  async afterTravelDisabled(): Promise<void> {
    const store = this.host.store;
    await store.deleteKv(CONTENT_KV.travelPurgedSince);
    for (const id of await this.localVaultIds()) await store.deleteKv(CONTENT_KV.cursor(id));
    if (this.host.secrets()) await this.content.syncAll().catch(() => undefined);
  }

  async setVaultSafeForTravel(vaultId: string, on: boolean): Promise<void> {
    await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/safe-for-travel`, { safeForTravel: on === true });
    await this.content.syncAll();
  }

  // ---- folders ----

  listFolders(vaultId: string): { folderId: string; name: string; parentId: string | null }[] {
    return [...this.content.folders(vaultId)].map(([folderId, f]) => ({ folderId, ...folderView(f.record) }));
  }

  async createFolder(vaultId: string, name: string, parentId: string | null): Promise<string> {
    this.writableVault(vaultId);
    const v = this.content.vault(vaultId)!;
    if (this.content.vaultName(v)?.newFoldersPrivate) throw err("PRIVATE_FOLDER_DEFAULT", "New folders of this vault are private: use addFolder", { vaultId });
    return this.plainFolder(vaultId, name, parentId);
  }

  async addFolder(vaultId: string, input: { name: string; parentId: string | null; shared?: boolean }) {
    const v = this.writableVault(vaultId);
    const privateByDefault = v.type !== "personal" && this.content.vaultName(v)?.newFoldersPrivate === true;
    if (privateByDefault && input.shared === true && !isAdminRole(v.role as never)) throw err("ROLE", "Only an owner or admin can create a folder visible to the whole vault");
    if (privateByDefault && input.shared !== true) {
      if (!this.privateFolder) throw err("NOT_AVAILABLE", "Private folders are not available yet");
      return this.privateFolder(vaultId, { name: input.name, parentFolderId: input.parentId ?? null });
    }
    return { private: false as const, vaultId, folderId: await this.plainFolder(vaultId, input.name, input.parentId ?? null) };
  }

  private async plainFolder(vaultId: string, name: string, parentId: string | null): Promise<string> {
    const folderId = this.content.newId();
    const record = newFolderRecord(name, parentId, this.iso(), this.host.deviceId());
    await this.writeFolder(vaultId, folderId, 0, false, record as unknown as Body, record.name);
    return folderId;
  }

  async writeFolder(vaultId: string, folderId: string, base: number, deleted: boolean, record: Body, label: string): Promise<void> {
    const auditLabel = await this.content.auditLabelFor(vaultId, folderId, label, "folder");
    const r = await this.content.putRecord(vaultId, folderId, base, deleted, { kind: "folder", record }, auditLabel === undefined ? {} : { auditLabel });
    if (!r.superseded) this.content.holdFolder(vaultId, folderId, deleted ? null : { version: r.version, keyEpoch: r.keyEpoch, record, pending: r.pending });
  }

  private heldFolder(vaultId: string, folderId: string) {
    const f = this.content.folders(vaultId).get(folderId);
    if (!f) throw err("ITEM_NOT_FOUND", "Folder not found");
    return f;
  }

  async renameFolder(vaultId: string, folderId: string, nameIn: string): Promise<void> {
    this.writableVault(vaultId);
    const f = this.heldFolder(vaultId, folderId);
    const name = folderName(nameIn);
    if (name === "") throw err("INVALID_INPUT", "Folder name required");
    if (folderView(f.record).name === name) return;
    await this.writeFolder(vaultId, folderId, f.version, false, { ...f.record, name, updatedAt: this.iso(), deviceId: this.host.deviceId() }, name);
  }

  async moveFolder(vaultId: string, folderId: string, parentId: string | null): Promise<void> {
    this.writableVault(vaultId);
    const f = this.heldFolder(vaultId, folderId);
    const folders = this.content.folders(vaultId);
    if (parentId !== null) {
      if (!folders.has(parentId)) throw err("INVALID_INPUT", "Parent folder not in this vault");
      // Walks up from the new parent; a repeated folder ends the walk.
      const seen = new Set<string>();
      for (let at: string | null = parentId; at !== null && !seen.has(at); at = folders.get(at) ? folderView(folders.get(at)!.record).parentId : null) {
        if (at === folderId) throw err("INVALID_INPUT", "A folder cannot be moved inside itself");
        seen.add(at);
      }
    }
    if (folderView(f.record).parentId === parentId) return;
    const name = folderView(f.record).name;
    await this.writeFolder(vaultId, folderId, f.version, false, { ...f.record, parentId, updatedAt: this.iso(), deviceId: this.host.deviceId() }, name);
  }

  async deleteFolder(vaultId: string, folderId: string): Promise<{ logins: number; subfolders: number; targetParentId: string | null }> {
    this.writableVault(vaultId);
    const f = this.heldFolder(vaultId, folderId);
    const folders = this.content.folders(vaultId);
    const parent = folderView(f.record).parentId;
    const targetParentId = parent !== null && parent !== folderId && folders.has(parent) ? parent : null;
    const inside = this.content.logins(vaultId).filter((l) => l.login.folderId === folderId);
    const moved = await this.setFolders(vaultId, inside.map((l) => l.itemId), targetParentId);
    const failure = moved.find((r) => !r.ok);
    if (failure && !failure.ok) throw err(failure.code, "Some logins could not be moved out of the folder");
    const subfolders = [...folders].filter(([id, s]) => id !== folderId && folderView(s.record).parentId === folderId);
    for (const [id, s] of subfolders) {
      await this.writeFolder(vaultId, id, s.version, false, { ...s.record, parentId: targetParentId, updatedAt: this.iso(), deviceId: this.host.deviceId() }, folderView(s.record).name);
    }
    await this.writeFolder(vaultId, folderId, f.version, true, folderTombstone(parent, this.iso(), this.host.deviceId()), folderView(f.record).name);
    return { logins: inside.length, subfolders: subfolders.length, targetParentId };
  }

  /** Rewrites each login with a new folder, in one batch write for the vault. */
  async setFolders(vaultId: string, itemIds: readonly string[], folderId: string | null) {
    const at = this.iso();
    const device = this.host.deviceId();
    const writes = itemIds.flatMap((itemId) => {
      const l = this.content.login(vaultId, itemId);
      if (!l) return [];
      const record = loginPlaintext(fitLoginSize({ ...parseLoginRecord(l.login), folderId, updatedAt: at, deviceId: device }, this.host.blobMax()));
      return [{ itemId, baseVersion: l.version, deleted: false, seal: { kind: "login" as const, record }, label: loginLabel(record) }];
    });
    const results = await this.content.putRecords(vaultId, writes);
    results.forEach((r, i) => {
      const w = writes[i]!;
      const l = this.content.login(vaultId, w.itemId);
      if (r.ok && l) this.content.holdLogin({ ...l, version: r.version, keyEpoch: r.keyEpoch, pending: r.pending, login: w.seal.record });
    });
    return results;
  }

  // ---- signing old records ----

  async signAllLogins(vaultId: string): Promise<{ signed: number; skipped: number; failed: number }> {
    const v = this.content.vault(vaultId);
    if (!v) throw err("VAULT_NOT_FOUND", "Not a passwords vault");
    if (this.content.manifestOf(vaultId)?.status === "invalid") throw err("VAULT_BLOCKED", "Vault blocked");
    if (v.role !== "owner" && v.role !== "admin") throw err("ROLE", "Only the vault owner or an admin can sign everything");
    const secrets = this.host.secrets();
    this.unlocked();
    await this.content.pull(vaultId);
    const out = { signed: 0, skipped: 0, failed: 0 };
    for (const item of await this.content.cachedRecords(vaultId)) {
      if (item.deleted) continue;
      const verdict = await this.content.classifyRecord(vaultId, item);
      if (verdict.state !== "legacy" && verdict.state !== "unsigned") continue;
      if (this.host.secrets() !== secrets) throw err("LOCKED", "Contraseñas is locked");
      const key = this.content.key(vaultId, item.keyEpoch);
      let opens = false;
      try {
        opens = !!key && openRecord(key, { vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch }, item.blob) !== null;
      } catch {
        opens = false;
      }
      if (!opens) {
        out.skipped++;
        continue;
      }
      const sig = this.content.signRecord({ vaultId, itemId: item.itemId, version: item.version, keyEpoch: item.keyEpoch, blob: item.blob }, "resign");
      if (!sig) throw err("LOCKED", "Contraseñas is locked");
      try {
        await this.host.gated("PUT", `/v1/vaults/${enc(vaultId)}/items/${enc(item.itemId)}/signature`, { version: item.version, sig });
        out.signed++;
      } catch (e) {
        if (isApiError(e, "VERSION_CONFLICT") || isApiError(e, "SIGNATURE_EXISTS")) out.skipped++;
        else out.failed++;
      }
    }
    if (out.signed > 0) await this.content.pull(vaultId);
    return out;
  }
}

export { loginLabel };
